// Ids of the sample resources (sample_dialog.rc) that the stand-in's tests
// use: a settings dialog with every standard control, strings, images and
// binary tables.
#pragma once

#define IDD_SAMPLE 130
#define IDD_SMALL 131
#define IDB_SAMPLE 101
#define IDI_SAMPLE 102
#define IDT_TABLE 7
#define IDT_FILE_TABLE 8

#define IDC_NAME 1017
#define IDC_NORMAL 350
#define IDC_PRESENTATION 351
#define IDC_DRAFT 352
#define IDC_COLLATE 310
#define IDC_MEDIA 305
#define IDC_COPIES 312
#define IDC_COPIES_SPIN 313
#define IDC_SLIDER 517
#define IDC_PROGRESS 920
#define IDC_PICTURE 577
#define IDC_ICON 578
#define IDC_DRAWN 520
#define IDC_DEFAULT 247
#define IDC_MESSAGE 521

#define IDS_TITLE 528
#define IDS_MEDIA_PLAIN 0x201
#define IDS_MEDIA_GLOSSY 0x202
#define IDS_MEDIA_TRANSPARENCY 0x203
#define IDS_LAST_IN_BLOCK 0x20F
