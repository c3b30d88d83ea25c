// Resource ids of velres, the driver user interface's resources: page and
// dialog templates, their controls, icons, bitmaps and strings.
#pragma once

// Templates.
#define IDD_SETUP 130
#define IDD_FEATURES 131
#define IDD_ABOUT 133
#define IDD_COLOR 135
#define IDD_COLOR_OPTIONS 136
#define IDD_CUSTOM_PAPER 150
#define IDD_GRAY_OPTIONS 504
#define IDD_SERVICES 1500

// Controls every page and dialog has.
#define IDC_DEFAULT 247
#define IDC_HELP 248

// Setup page.
#define IDC_MEDIA_SIZE 436
#define IDC_MEDIA_TYPE 305
#define IDC_NORMAL 350
#define IDC_PRESENTATION 351
#define IDC_DRAFT 352
#define IDC_NORMAL_ICON 370
#define IDC_PRESENTATION_ICON 371
#define IDC_DRAFT_ICON 372
#define IDC_BANNER 382
#define IDC_CUTSHEET 383
#define IDC_BANNER_ICON 405
#define IDC_CUTSHEET_ICON 406

// Features page.
#define IDC_PORTRAIT 380
#define IDC_LANDSCAPE 381
#define IDC_PORTRAIT_ICON 401
#define IDC_LANDSCAPE_ICON 403
#define IDC_COLLATE 310
#define IDC_COPIES 312
#define IDC_COPIES_SPIN 313
#define IDC_MIRRORED 328
#define IDC_MODEL_OPTION 353
#define IDC_DUPLEX_NONE 573
#define IDC_DUPLEX_BOOK 574
#define IDC_DUPLEX_TABLET 575
#define IDC_DUPLEX_NONE_ICON 375
#define IDC_DUPLEX_BOOK_ICON 376
#define IDC_DUPLEX_TABLET_ICON 377

// Color page and its option dialogs.
#define IDC_MANUAL 506
#define IDC_OPTIONS 508
#define IDC_GRAYSCALE 509
#define IDC_FURTHER 510
#define IDC_AUTOMATIC 512
#define IDC_SLIDER 517

// Services page.
#define IDC_SERVICE1 1502
#define IDC_SERVICE2 1503
#define IDC_SERVICE3 1504
#define IDC_SERVICE4 1505

// About page.
#define IDC_VERSION 1000
#define IDC_MODEL_TEXT 576
#define IDC_MODEL_PICTURE 577

// Custom paper.
#define IDC_CUSTOM_WIDTH 1017
#define IDC_CUSTOM_LENGTH 1019
#define IDC_INCHES 1021
#define IDC_MILLIMETRES 1022

// Icons and bitmaps.
#define IDI_BANNER 333
#define IDI_CUTSHEET 334
#define IDI_NORMAL 335
#define IDI_DRAFT 336
#define IDI_PRESENTATION 337
#define IDI_PORTRAIT 609
#define IDI_LANDSCAPE 610
#define IDI_DUPLEX_NONE 660
#define IDI_DUPLEX_BOOK 661
#define IDI_DUPLEX_TABLET 662
#define IDB_MODEL_RV320 101
#define IDB_MODEL 340
