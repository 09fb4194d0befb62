// Resource and control ids of the control panel program (shared by the
// resource script and the code).
#pragma once

#define IDD_ABOUTBOX 100
#define IDS_ABOUTBOX 101
#define IDD_ASIOCONTROLPANEL_DIALOG 102
#define IDR_MAINFRAME 128
#define IDB_LOGO 131

#define IDC_DEVICE_LIST 1000
#define IDC_BUFFER_SLIDER 1001
#define IDC_SETTING_GROUP 1002
#define IDC_BUFFER_LABEL 1004
#define IDC_BUFFER_SAMPLES 1005
#define IDC_RATE_COMBO 1006
#define IDC_LOGO 1008
#define IDC_PRODUCT_TEXT 1009
#define IDC_RATE_LABEL 1010
#define IDC_DEPTH_COMBO 1014
#define IDC_DEPTH_LABEL 1015

// The system-menu command of the about box.
#define IDM_ABOUTBOX 0x0010
