#!/usr/bin/env python3
"""Writes velmsgs.rc, the message library's resource script: the texts,
error-dialog templates and bitmaps the message monitor loads by number.

Run it after changing a text here:  python3 make_velmsgs_rc.py > velmsgs.rc
"""

# Status events of the printers: event n shows message 0x60 + n with bitmap
# 768 + n. The types the printer's management rules raise: 1 offline, 9 top
# cover open, 13/14 black/colour cartridge missing, 15/16 empty, 17 paper jam,
# 18 out of paper, 21/22 alignment needed, 31 the link lost (printer off). (headline, text, kind) where kind picks the bitmap's colour.
EVENTS = [
    ("Printer ready", "There is nothing to report.", "info"),
    ("Printer offline", "The printer is offline. Press the printer's On Line button to go on printing.", "warn"),
    ("Printer offline", "The printer is offline. Press the printer's On Line button to go on printing.", "warn"),
    ("Out of paper", "The printer is out of paper. Load paper into the tray and press Retry.", "warn"),
    ("Paper jam", "Paper is jammed in the printer. Open the cover, remove the jammed paper carefully and press Retry.", "error"),
    ("Page done", "The page has been printed.", "info"),
    ("Top cover open", "The printer's top cover is open. Close it to go on printing.", "warn"),
    ("Carriage stalled", "The print carriage cannot move. Switch the printer off, remove anything blocking the carriage and switch it on again.", "error"),
    ("Black cartridge missing", "The black ink cartridge is missing or not seated. Install it and press Retry.", "error"),
    ("Top cover open", "The printer's top cover is open. Close it to go on printing.", "warn"),
    ("Black ink low", "The black ink cartridge is running low. Have a new cartridge ready.", "warn"),
    ("Colour ink low", "The colour ink cartridge is running low. Have a new cartridge ready.", "warn"),
    ("Black cartridge empty", "The black ink cartridge is empty. Replace it to go on printing.", "error"),
    ("Black cartridge missing", "The black ink cartridge is missing or not seated. Install it and press Retry.", "error"),
    ("Colour cartridge missing", "The colour ink cartridge is missing or not seated. Install it and press Retry.", "error"),
    ("Black cartridge empty", "The black ink cartridge is empty. Replace it to go on printing.", "error"),
    ("Colour cartridge empty", "The colour ink cartridge is empty. Replace it to go on printing.", "error"),
    ("Paper jam", "Paper is jammed in the printer. Open the cover, remove the jammed paper carefully and press Retry.", "error"),
    ("Out of paper", "The printer is out of paper. Load paper into the tray and press Retry.", "warn"),
    ("Cancelling the job", "The print job is being cancelled.", "info"),
    ("Cleaning the cartridges", "The printer is cleaning the ink cartridges. Printing goes on when it has finished.", "info"),
    ("Cartridge alignment needed", "The black cartridge should be aligned for the best print quality. Align the cartridges from the printer's tools.", "warn"),
    ("Cartridge alignment needed", "The colour cartridge should be aligned for the best print quality. Align the cartridges from the printer's tools.", "warn"),
    ("Carriage moving", "The print carriage is moving to its change position.", "info"),
    ("Printer switched off", "The printer is switched off. Switch it on to go on printing.", "error"),
    ("Cannot write to the port", "The computer cannot send data to the printer's port. Check the port settings and the cable.", "error"),
    ("Port time-out", "The printer did not take data in time. Check that it is switched on and online.", "error"),
    ("Load paper for manual feed", "Load one sheet into the manual feed slot and press Retry.", "warn"),
    ("Turn the pages for side two", "Take the printed pages out, turn them over, load them again and press Retry to print the second side.", "warn"),
    ("Load an envelope", "Load an envelope into the envelope slot and press Retry.", "warn"),
    ("Device write failed", "Writing to the printer failed. Check the cable and press Retry.", "error"),
    ("Link to the printer lost", "The computer cannot talk to the printer. Check that the printer is switched on and that the cable is plugged in at both ends.", "error"),
    ("Printer memory low", "The printer is low on memory. Print fewer pages at a time or choose a lower print quality.", "warn"),
    ("Load banner paper", "Load banner paper and press Retry.", "warn"),
    ("Paper size mismatch", "The paper in the printer is not the size the document asks for. Load the right paper and press Retry.", "warn"),
    ("Media type mismatch", "The paper in the printer is not the media type the document asks for. Load the right media and press Retry.", "warn"),
    ("Photo cartridge installed", "A photo cartridge is installed.", "info"),
    ("Photo cartridge missing", "The photo cartridge is missing. Install it or choose another print setting.", "error"),
    ("Ink system needs service", "The ink system needs service. Call for service.", "error"),
    ("Print head too hot", "The print head is too hot. Printing goes on when it has cooled down.", "error"),
    ("Printer starting up", "The printer is starting up.", "info"),
    ("Paper tray open", "The paper tray is open. Close it to go on printing.", "warn"),
    ("Output tray full", "The output tray is full. Remove the printed pages and press Retry.", "warn"),
    ("Printer powered down", "The printer has powered down to save energy. It wakes up when the next job arrives.", "info"),
    ("Colour printing available", "Colour printing is available again.", "info"),
    ("Printing a test page", "The printer is printing a test page.", "info"),
    ("Firmware update in progress", "The printer's firmware is being updated. Do not switch the printer off.", "error"),
    ("Paper low", "The paper tray is nearly empty.", "warn"),
    ("Paper skewed", "The paper went in crooked. Straighten the paper in the tray and press Retry.", "warn"),
    ("Load the special paper", "Load the special paper the document asks for and press Retry.", "warn"),
    ("Cartridge access in progress", "The cartridge door is open. Close it when you have finished.", "warn"),
    ("Sending a printer resource", "A resource is being sent to the printer.", "info"),
    ("Job held at the printer", "The job is held at the printer. Release it at the printer's panel.", "warn"),
    ("Status unknown", "The printer's status cannot be read.", "info"),
]

# Messages of the internal-error dialogs (codes the components report).
# Their numbers come first where a status event has the same number.
ERRORS = {
    # Message 0 is also the memory-error text (string 1024 = 0x400 + 0).
    0x00: ("Not enough memory", "There is not enough memory to print. Close other programs and print again.", "error"),
    0x01: ("The job could not be sent", "The print job could not be sent to the printer. Check the printer and the port, then print again.", "error"),
    0x10: ("Printer settings unavailable", "The printer's settings file could not be read or written. Check that your settings folder is writable.", "error"),
    0x21: ("Link to the printer lost", "The computer cannot talk to the printer. Check that the cable is plugged in at both ends and that the printer is switched on.", "error"),
    0x40: ("Printing problem", "The printer software met an internal problem and could not finish this job. Print the document again; if the problem remains, reinstall the printer.", "error"),
    0x41: ("Printer files missing", "A file the printer software needs is missing or damaged. Reinstall the printer.", "error"),
    0x42: ("Damaged print data", "The print data of this job is damaged. Print the document again.", "error"),
    0x43: ("Printer resource missing", "A resource of the printer software could not be loaded. Reinstall the printer.", "error"),
    0x47: ("Not enough disk space", "There is not enough disk space for the print job. Free some space and print again.", "error"),
    0x48: ("Page too complex", "A page of this document could not be prepared for the printer. Simplify the page or choose a lower print quality.", "error"),
}

# Paper names of the driver's paper list and the capability answers: string
# 0x600 + the paper list's index (0x600 also for any paper not listed).
PAPERS = ["Letter 8.5 x 11 in.", "Legal 8.5 x 14 in.", "Executive 7.25 x 10.5 in.", "A4 210 x 297 mm",
          "A5 148 x 210 mm", "B5 182 x 257 mm", "Envelope #10 4.12 x 9.5 in.", "Envelope B5 176 x 250 mm",
          "Envelope DL 110 x 220 mm", "Envelope C6 114 x 162 mm", "Postcard 100 x 148 mm",
          "Index card 4 x 6 in.", "Index card 5 x 8 in.", "A6 105 x 148 mm", "Letter banner",
          "A4 banner", "Envelope Monarch 3.87 x 7.5 in.", "Envelope 6 3/4 3.62 x 6.5 in.", "Custom"]
# The one paper source's name (string 570).
BIN_NAME = "Automatic"

MODELS = {16: "v11.1-RV310 Series", 22: "v11.1-RV320 Series", 25: "v11.1-RV330 Series"}

# The status program's texts: a printer's state (1824-1831, 1332), the
# captions and texts of its refusals (1856-1870, 1314) and the model
# captions (2048 + model).
STATUS_TEXTS = {
    1314: "Printer status",
    1332: "The printer does not answer",
    1824: "Ready",
    1825: "Printing page %d",
    1826: "Cleaning the print cartridges",
    1827: "Printing a test page",
    1828: "Testing the printer cable",
    1829: "Aligning the print cartridges",
    1830: "Printing over the network, page %d",
    1831: "Ready (network printer)",
    1856: "The printer is busy. Clean the cartridges when it has finished.",
    1857: "Clean the print cartridges",
    1858: "The printer is busy. Align the cartridges when it has finished.",
    1859: "Align the print cartridges",
    1860: "The printer is busy. Print the test page when it has finished.",
    1861: "Print a test page",
    1862: "The printer is busy. Test the cable when it has finished.",
    1863: "Test the printer cable",
    1866: "Choose a pattern in every row first.",
    1867: "The deepest cleaning uses a lot of ink. Clean anyway?",
    1868: "This function needs a printer on a printer port; it does not work when printing to a file.",
    1869: "The cable test does not work for a printer on the network.",
    1870: "The printer cannot report its state now. Check that it is switched on and connected, then try again.",
}

COLOURS = {"info": "#2060C0", "warn": "#E0A000", "error": "#C02020"}


def quote(text):
    return '"' + text.replace('"', '""') + '"'


def bitmap(index, kind):
    """A 24 x 24 badge: a coloured disc with index + 1 marks (in 6 columns)."""
    size = 24
    rows = []
    marks = index % 12 + 1
    for y in range(size):
        row = ""
        for x in range(size):
            dx, dy = x - 11.5, y - 11.5
            inside = dx * dx + dy * dy <= 11.0 * 11.0
            ch = "c" if inside else "."
            col, rowmark = (x - 5) // 3, (y - 8) // 4
            if inside and 0 <= col < 6 and 0 <= rowmark < 2 and (x - 5) % 3 < 2 and (y - 8) % 4 < 3:
                if rowmark * 6 + col < marks:
                    ch = "w"
            row += ch
        rows.append(row)
    out = [f"{768 + index} BITMAP", "BEGIN", f'    ".=#C0C0C0", "c={COLOURS[kind]}", "w=#FFFFFF"']
    out += [f'    "{r}"' for r in rows]
    out.append("END")
    return "\n".join(out)


def template(index):
    ident = 109 + index
    modal = index != 0
    lines = [f"{ident} DIALOG 0, 0, 250, 92",
             "STYLE DS_MODALFRAME | WS_POPUP | WS_CAPTION | WS_SYSMENU",
             'CAPTION "Printer message"',
             'FONT 8, "MS Sans Serif"',
             "BEGIN",
             '    CONTROL         "", 520, "Button", BS_OWNERDRAW, 7, 7, 30, 30',
             '    LTEXT           "", 522, 44, 7, 199, 14',
             '    LTEXT           "", 521, 44, 24, 199, 40']
    buttons = [("OK", 1, True), ("Cancel", 2, False)]
    if index in (3, 5, 6, 8) or index >= 9:
        buttons = [("&Retry", 4, True), ("Cancel", 2, False)]
    if index in (4, 5, 6, 8) or index >= 9:
        buttons.append(("&Help", 54, False))
    if index in (6, 8) or index >= 10:
        buttons.append(("&Troubleshoot", 55, False))
    if index >= 11:
        buttons.append(("&Printer tools", 56, False))
    x = 250 - 7 - len(buttons) * 56 + 6
    for label, ident_, default in buttons:
        kind = "DEFPUSHBUTTON" if default else "PUSHBUTTON"
        lines.append(f"    {kind:15} {quote(label)}, {ident_}, {x}, 71, 50, 14")
        x += 56
    lines.append("END")
    del modal
    return "\n".join(lines)


def main():
    print("// Resources of the message library velmsgs, written by make_velmsgs_rc.py.")
    print("// Strings: 0x400 + n message texts, 0x500 + n headlines, 528 + model index")
    print("// the dialog titles, 1024 (message 0's text) the memory-error text, 570 the paper source's")
    print("// name, 0x600 + n the paper list's names, 1616 the Cancel label of")
    print("// error dialogs. Templates 109-124 (items 520 bitmap frame, 521 text, 522")
    print("// headline, answers 1, 2, 4, link buttons 54-56). Bitmaps 768 + index.")
    print()
    messages = {}
    kinds = {}
    for n, (head, text, kind) in enumerate(EVENTS):
        messages[0x60 + n] = (head, text)
        kinds[n] = kind
    for n, (head, text, kind) in ERRORS.items():
        messages[n] = (head, text)
    print("STRINGTABLE")
    print("BEGIN")
    for n in sorted(messages):
        print(f"    0x{0x400 + n:X} {quote(messages[n][1])}")
    for n in sorted(messages):
        print(f"    0x{0x500 + n:X} {quote(messages[n][0])}")
    for index, name in sorted(MODELS.items()):
        print(f"    {528 + index} {quote(name)}")
    print(f"    570 {quote(BIN_NAME)}")
    for index, name in enumerate(PAPERS):
        print(f"    0x{0x600 + index:X} {quote(name)}")
    print(f"    1616 {quote('Cancel &printing')}")
    for ident, text in sorted(STATUS_TEXTS.items()):
        print(f"    {ident} {quote(text)}")
    for index, name in sorted(MODELS.items()):
        print(f"    {2048 + index} {quote(name + ' status')}")
    print("END")
    print()
    for index in range(16):
        print(template(index))
        print()
    for index in range(len(EVENTS)):
        print(bitmap(index, kinds[index]))
        print()


if __name__ == "__main__":
    main()
