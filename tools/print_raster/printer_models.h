// The printer models the package knows: one capability file each in the
// package data folder's "models" folder.
#pragma once

#include <string>
#include <vector>

struct PrinterModel {
  std::string name;     // "v11.1-RV310 Series"
  std::string file;     // "velrv310.qmc"
};

std::vector<PrinterModel> knownPrinterModels();
// The model whose name matches `name` ignoring case, or whose short form
// ("RV310") does; null when none.
const PrinterModel* findPrinterModel(const std::vector<PrinterModel>& models,
                                     const std::string& name);
