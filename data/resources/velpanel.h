// Resource ids of the status program velpanel (in velaux): templates,
// controls, icons, bitmaps and strings. The numbers are the program's own.
#pragma once

// Templates.
#define IDD_ABOUT_BOX 160
#define IDD_STATUS 163
#define IDD_STATUS_HIDDEN 185
#define IDD_TEST_PAGE 162
// IDD_CLEAN_1 to IDD_CLEAN_END run without a gap from 164 to 167, but IDD_CLEAN_ONE stands apart
// at 170, so it cannot be reached by counting on from them.
#define IDD_CLEAN_1 164
#define IDD_CLEAN_2 165
#define IDD_CLEAN_3 166
#define IDD_CLEAN_END 167
#define IDD_CLEAN_ONE 170
#define IDD_ALIGN_START 171
// These numbers do not follow the names: adding one to IDD_ALIGN_TWO (173) gives IDD_ALIGN_DONE,
// and IDD_ALIGN_THREE is 177. Use the names, not arithmetic.
#define IDD_ALIGN_TWO 173
#define IDD_ALIGN_DONE 174
#define IDD_ALIGN_ONE 175
#define IDD_ALIGN_ONE_NEXT 176
#define IDD_ALIGN_THREE 177
#define IDD_SELECT_PRINTER 178
#define IDD_CABLE_START 179
#define IDD_CABLE_PROGRESS 180
#define IDD_CABLE_PASSED 181
#define IDD_CABLE_FAILED 182
#define IDD_BUTTON_PAGE 183
#define IDD_STATUS_PAGE 184
#define IDD_VERSION 211
#define IDD_CONFIG 6000

// Controls.
#define IDC_PROGRAM_BITMAP 309
#define IDC_VERSION_FIRST 560
#define IDC_ABOUT_TEXT1 830
#define IDC_ABOUT_MODEL 831
#define IDC_ABOUT_TEXT3 832
#define IDC_SELECT_TEXT 873
#define IDC_CONFIG_TEXT 882
#define IDC_CABLE_TEXT1 887
#define IDC_CABLE_TEXT2 888
#define IDC_SELECT_TEXT2 909
#define IDC_CANCEL_JOB 919
// sample_dialog.h defines the same name with the same number, which the preprocessor accepts as a
// repeat.
#define IDC_PROGRESS 920
#define IDC_STATUS_BITMAP 922
#define IDC_PORTS 924
#define IDC_FRAME 951
// sample_dialog.h gives this name the number 577, so one source file cannot include both headers
// without a conflicting macro definition.
#define IDC_PICTURE 952
#define IDC_CHOICE_ICON 953
#define IDC_PRINTER_NAME 954
#define IDC_CHOICE_DONE 955
#define IDC_CLEAN_MORE 1400
#define IDC_CLEAN 1401
#define IDC_CLEAN_MOST 1402
#define IDC_ALIGN 1409
#define IDC_GROUP_A 1410
#define IDC_GROUP_B 1421
#define IDC_END 1433
#define IDC_SELECT_LABEL 1435
#define IDC_BIDI 1440
#define IDC_GROUP_C 1446
#define IDC_BUTTON1 1501
#define IDC_LABEL1 1511
#define IDC_PAGE_IMAGE 1520
#define IDC_HEADER1 1521
#define IDC_HEADER2 1522
#define IDC_EXTRA_LINK 1523
#define IDC_TROUBLESHOOT 55

// Icons and bitmaps.
#define IDI_PAGE_LINKS 666
#define IDI_PAGE_HELP 667
#define IDI_PAGE_STATUS 668
#define IDI_CHOICE 214
#define IDB_PROGRAM 711
#define IDB_PAGES 712
#define IDB_BIDI 143
