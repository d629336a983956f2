/* pmktimer's window as other programs find it: its window class, the ids of
 * its controls and of its menu commands. Shared by the resource script, the
 * program and the GUI test's driver, so that they can never disagree. Plain
 * macros, since the resource compiler reads this file too. */
#ifndef PMKTIMER_CONTROLS_H
#define PMKTIMER_CONTROLS_H

#define PMKTIMER_CLASS L"PmkTimerWindow"
#define PMKTIMER_CLASS_RC "PmkTimerWindow"

#define IDD_PMKTIMER 100
#define IDI_PMKTIMER 101

#define IDC_ACTION 1001
#define IDC_WHEN 1002
#define IDC_PRESET_15M 1003
#define IDC_PRESET_30M 1004
#define IDC_PRESET_1H 1005
#define IDC_PRESET_2H 1006
#define IDC_START 1007
#define IDC_CANCEL_ACTION 1008
#define IDC_PLUS_5 1009
#define IDC_MINUS_5 1010
#define IDC_COUNTDOWN 1011
#define IDC_PROGRESS 1012
#define IDC_MESSAGE 1013
#define IDC_ACTION_LABEL 1014
#define IDC_WHEN_LABEL 1015
/* What to wait for before WHEN, and its fields. */
#define IDC_WAIT_FOR_LABEL 1016
#define IDC_WAIT_FOR 1017
#define IDC_PRESET_DOWNLOADS 1018
#define IDC_PRESET_CPU_RESTS 1019
#define IDC_PRESET_AWAY 1020
#define IDC_CPU 1021
#define IDC_CPU_BELOW 1022
#define IDC_NET 1023
#define IDC_NET_BELOW 1024
#define IDC_DISK 1025
#define IDC_DISK_BELOW 1026
#define IDC_QUIET_FOR_LABEL 1027
#define IDC_QUIET_FOR 1028
#define IDC_AWAY_FOR_LABEL 1029
#define IDC_AWAY_FOR 1030
#define IDC_PROGRAM_LABEL 1031
#define IDC_PROGRAM 1032
#define IDC_READINGS 1033

/* Repeat: the choice beside WHEN, the days' check boxes (Monday first,
 * IDC_DAY_FIRST + 0..6) and the list of this user's entries. */
#define IDC_REPEAT_LABEL 1100
#define IDC_REPEAT 1101
#define IDC_DAY_FIRST 1102
#define IDC_ENTRIES_LABEL 1109
#define IDC_ENTRIES 1110
#define IDC_REMOVE_ENTRY 1111

/* The notification area icon's menu; sent as WM_COMMAND to the window. */
#define IDM_SHOW 2001
#define IDM_PLUS_5 2002
#define IDM_CANCEL_ACTION 2003
#define IDM_EXIT 2004

#endif /* PMKTIMER_CONTROLS_H */
