// Forked helper processes for the stand-in's multi-process tests.
//
// A Child runs a function in a forked process and ends it with _exit (its
// result as the exit code), so nothing of the test framework runs twice.
// A Pipe carries one-byte notes between the processes, read with a generous
// time-out so a broken test fails instead of hanging.
#pragma once

#include <cerrno>
#include <csignal>
#include <functional>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vel::platform::testing {

class Pipe {
public:
  Pipe() {
    if (::pipe(m_fds) != 0) {
      m_fds[0] = m_fds[1] = -1;
    }
  }
  ~Pipe() {
    ::close(m_fds[0]);
    ::close(m_fds[1]);
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;

  void send(char c) const { (void)!::write(m_fds[1], &c, 1); }
  // The next byte, or 0 when nothing came within timeoutMs.
  char receive(int timeoutMs = 10000) const {
    pollfd p{m_fds[0], POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) != 1) {
      return 0;
    }
    char c = 0;
    return ::read(m_fds[0], &c, 1) == 1 ? c : 0;
  }

private:
  int m_fds[2];
};

class Child {
public:
  explicit Child(const std::function<int()>& body) {
    m_pid = ::fork();
    if (m_pid == 0) {
      int code = body();
      ::_exit(code);
    }
  }
  ~Child() {
    if (m_pid > 0 && !m_reaped) {
      ::kill(m_pid, SIGKILL);
      wait();
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool started() const { return m_pid > 0; }
  void kill() const { ::kill(m_pid, SIGKILL); }
  // The exit code; -signal when a signal ended it.
  int wait() {
    int status = 0;
    while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
    }
    m_reaped = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  }

private:
  pid_t m_pid = -1;
  bool m_reaped = false;
};

} // namespace vel::platform::testing
