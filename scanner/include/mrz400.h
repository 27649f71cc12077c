/*
 * MRZ-400 scanner control library: the exported C interface.
 *
 * One header for C and C++ callers. Every function returns a signed 16-bit
 * status: 0 for success, a negative MRZ_ERR_ code for a failure (a few return
 * a positive value with another meaning, noted at the function). The library
 * also keeps the last stored status; MRZ_get_error_string gives the text of a
 * code.
 *
 * Each MRZ_ and TQN_ function has a stdcall twin, MRZstd_ / TQNstd_, with the
 * same parameters and result; on x86-64 both conventions are one and the twin
 * simply forwards. The LabVIEW variants (MRZ_LV_, TQN_LV_) have no twin.
 *
 * The library is not thread-safe: call it from one thread at a time. The end
 * of the program counts as a call: the release of the cards at exit waits
 * for a call that another thread is inside (as long as a call may wait for a
 * busy card bus, 10 s, and 2 s more) and lets no call begin afterwards; a
 * call still inside then is left alone, nothing is released, the cards stay
 * claimed as a killed program leaves them, and a line on stderr says so. A
 * program may fork while another of its threads is inside a call: the child
 * never waits for a lock of the library that the other thread held.
 * The cards belong to the process that claimed them (MRZ_init,
 * MRZ_set_mode). A child, however it was made (fork(), glibc's _Fork(), the
 * fork system call), inherits the library's tables, not the cards, and so
 * does a process that receives the id of one that has ended: in hardware
 * mode every call of the child on a module of its parent answers as for a
 * module that is not active (-8; MRZ_test_if_active 0, in_use 0 in the module
 * information) until the child's own MRZ_init or MRZ_set_mode claims the
 * module; the normal end of the child releases what it claimed, never its
 * parent's cards. In simulation there is no card to own, and a child goes on
 * with the modules it inherited. A program that replaces itself by exec
 * without fork releases nothing: its cards stay claimed and scanning, as
 * after _exit.
 * Records are packed and little-endian; their sizes are fixed in every build.
 */
#ifndef MRZ400_H
#define MRZ400_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#define MRZ_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#else
#define MRZ_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

/* Calling conventions: cdecl for the MRZ_/TQN_ functions, stdcall for their
 * twins (the same thing on x86-64). */
#if defined(__i386__)
#define MRZ_STDCALL __attribute__((stdcall))
#else
#define MRZ_STDCALL
#endif

/* Only the functions of this interface are visible outside the library. */
#if defined(__GNUC__)
#define MRZ_EXPORT __attribute__((visibility("default")))
#else
#define MRZ_EXPORT
#endif

/* ------------------------------------------------------------------------ */
/* Status codes, modes and other enumerations                               */
/* ------------------------------------------------------------------------ */

enum mrz_status_code {
  MRZ_NO_ERROR = 0,
  MRZ_ERR_OPEN_INI = -1,
  MRZ_ERR_INVALID_INI = -2,
  MRZ_ERR_MEMORY = -3,
  MRZ_ERR_READ_INI = -4,
  MRZ_ERR_NO_ACTIVE = -5,
  MRZ_ERR_MODULE_NUMBER = -6,
  MRZ_ERR_NOT_INIT = -7,
  MRZ_ERR_NOT_ACTIVE = -8,
  MRZ_ERR_IN_USE = -9,
  MRZ_ERR_EEPROM_READ = -10,
  MRZ_ERR_EEPROM_WRITE = -11,
  MRZ_ERR_EEPROM_CHECKSUM = -12,
  MRZ_ERR_EEPROM_DENIED = -13,
  MRZ_ERR_PARAMETER_ID = -14,
  MRZ_ERR_PARAMETER_VALUE = -15,
  MRZ_ERR_WINDRIVER = -16,
  MRZ_ERR_HARDWARE_TEST = -17,
  MRZ_ERR_START_SCAN = -18,
  MRZ_ERR_STOP_SCAN = -19,
  MRZ_ERR_TQN_INIT = -20,
  MRZ_ERR_TQN_EEPROM_READ = -21,
  MRZ_ERR_TQN_EEPROM_WRITE = -22,
  MRZ_ERR_TQN_CHECKSUM = -23,
  MRZ_ERR_TQN_NOT_ACTIVE = -24,
  /* Returned (positive) only by MRZ_get_error_string for an unknown code. */
  MRZ_ERR_ID_RANGE = 25
};

/* Library mode (MRZ_get_mode, MRZ_set_mode). */
enum mrz_mode { MRZ_MODE_HARDWARE = 0, MRZ_MODE_SIMULATION = 120 };

/* Module type of an MRZ-400 card in MRZModInfo.module_type. */
#define MRZ_MODULE_TYPE 120
/* Number of modules (cards) the library handles: 0 .. MRZ_MAX_MODULES - 1. */
#define MRZ_MAX_MODULES 4

/* MRZModInfo.init_status. A module with -2, -4, -7 or -8 is in use all the
 * same; -5, -6 and -9 leave it inactive. */
enum mrz_init_status {
  MRZ_INIT_OK = 0,
  MRZ_INIT_NOT_DONE = -1,
  MRZ_INIT_EEPROM_ERROR = -2,              /* identification block unreadable or its checksum wrong */
  MRZ_INIT_SELF_TEST_ERROR = -4,           /* register self test failed */
  MRZ_INIT_OPEN_ERROR = -5,                /* the card (or its machine-wide lock) cannot be opened, or
                                            * it is not the card the module was numbered with */
  MRZ_INIT_IN_USE_ELSEWHERE = -6,          /* another program holds the card: see MRZModInfo.in_use */
  MRZ_INIT_CALIBRATION_ERROR = -7,         /* user calibration block unreadable or its checksum wrong (a
                                            * save that was cut off): the built-in calibration is used */
  MRZ_INIT_FACTORY_CALIBRATION_ERROR = -8, /* the user block says the card carries a factory
                                            * block (flags bit 0), and that block is unreadable
                                            * or its checksum wrong: the user calibration is
                                            * used, MRZ_ADJUST_DEFAULTS and
                                            * MRZ_ADJUST_FACTORY_EEPROM give the load's error */
  MRZ_INIT_NOT_IDENTIFIED = -9             /* the card could not be identified (it could not be opened,
                                            * not even to tell its kind, its registers or curve memory
                                            * have no address, its machine-wide locks could not be had,
                                            * its bus stayed busy, its EEPROM did not answer): no card
                                            * is used, see MRZ_init */
};

/* MRZModInfo.in_use. */
enum mrz_in_use {
  MRZ_IN_USE_HERE = 1, /* this process holds the card */
  MRZ_IN_USE_NONE = 0,
  MRZ_IN_USE_ELSEWHERE = -1,    /* another program holds it and runs */
  MRZ_IN_USE_ENDED_PROGRAM = -2 /* a program that has ended left it claimed, perhaps scanning */
};

/* Parameter ids of MRZ_set_parameter / MRZ_get_parameter: the index of the
 * module keyword of the configuration file. */
enum mrz_parameter_id {
  MRZ_ACTIVE = 0,
  MRZ_FRAME_SIZE = 1,
  MRZ_LASERS_ACTIVE = 2,
  MRZ_MULTIPLEX = 3,
  MRZ_LIMIT_SCAN = 4,
  MRZ_FRAME_COUNTER = 5,
  MRZ_SCAN_POLAR = 6,
  MRZ_SCAN_TYPE = 7,
  MRZ_LINE_TIME = 8,
  MRZ_SCAN_RATE = 9,
  MRZ_ZOOM_FACTOR = 10,
  MRZ_OFFSET_X = 11,
  MRZ_OFFSET_Y = 12,
  MRZ_PARK_OFFS_X = 13,
  MRZ_PARK_OFFS_Y = 14,
  MRZ_PARK_CENTER = 15,
  MRZ_L1_POWER = 16,
  MRZ_L2_POWER = 17,
  MRZ_TQN_CTRL = 18, /* control box: set with TQN_set_parameters */
  MRZ_SCAN_TRIGGER = 19,
  MRZ_RECT_ZOOM_X = 20,
  MRZ_RECT_ZOOM_Y = 21
};

/* The `from` argument of MRZ_get_adjust_parameters. */
enum mrz_adjust_source {
  MRZ_ADJUST_CURRENT = 0,
  MRZ_ADJUST_USER_EEPROM = 1,
  MRZ_ADJUST_DEFAULTS = 2,
  MRZ_ADJUST_FACTORY_EEPROM = 3
};

/* Control-box initialisation status (TQN_get_init_status). */
enum tqn_init_status {
  TQN_INIT_OK = 0,
  TQN_INIT_CHECKSUM = -1,
  TQN_INIT_NEVER = -2,
  TQN_INIT_NO_BOX_BUS = -3,
  TQN_INIT_DATA_LOW = -4,
  TQN_INIT_NO_ACK = -5,
  TQN_INIT_EEPROM_READ = -6,
  TQN_INIT_CTRL_WRITE = -7
};

/* ------------------------------------------------------------------------ */
/* Records                                                                  */
/* ------------------------------------------------------------------------ */

#pragma pack(push, 1)

/* Scan parameters of one module. Field names are the configuration keys. */
typedef struct MRZdata {
  int16_t ACTIVE; /* set by initialisation and mode changes only */
  uint16_t FRAME_SIZE;
  int16_t LASERS_ACTIVE;
  uint16_t MULTIPLEX;
  int16_t LIMIT_SCAN;
  uint16_t FRAME_COUNTER;
  uint16_t SCAN_POLAR;
  int16_t SCAN_TYPE;
  float LINE_TIME; /* seconds */
  float ZOOM_FACTOR;
  float OFFSET_X; /* percent */
  float OFFSET_Y;
  float PARK_OFFS_X; /* percent */
  float PARK_OFFS_Y;
  float L1_POWER; /* percent */
  float L2_POWER;
  float RECT_ZOOM_X;
  float RECT_ZOOM_Y;
  int16_t SCAN_RATE;
  int16_t PARK_CENTER;
  int16_t SCAN_TRIGGER;
  char reserved[18];
} MRZdata;

/* Module information (MRZ_get_module_info). */
typedef struct MRZModInfo {
  int16_t module_type; /* MRZ_MODULE_TYPE, or -1 */
  int16_t bus_number;
  int16_t slot_number;
  int16_t in_use;      /* enum mrz_in_use: 1 this process, 0 none, -1 another program,
                        * -2 a program that has ended (MRZ_set_mode with force_use
                        * takes the card over) */
  int16_t init_status; /* enum mrz_init_status */
  uint16_t base_adr;
  char serial_no[16]; /* NUL-terminated */
} MRZModInfo;

/* The same without the serial number (MRZ_LV_get_module_info). */
typedef struct MRZ_LV_ModInfo {
  int16_t module_type;
  int16_t bus_number;
  int16_t slot_number;
  int16_t in_use;
  int16_t init_status;
  uint16_t base_adr;
} MRZ_LV_ModInfo;

/* Result of the last scan-curve computation (MRZ_get_scan_info). Times in
 * seconds. */
typedef struct MRZScanInfo {
  int16_t curve_valid;
  int16_t reserved1;
  uint16_t pixels_per_line;
  int16_t reserved2;
  double pixel_time;
  double line_time;
  double line_flyback;
  double frame_time;
  double frame_flyback;
  double point_time;
  uint16_t lines_per_frame;
  uint16_t steps_per_pixel;
  uint16_t init_word;
  int16_t phase_delay; /* curve points */
} MRZScanInfo;

/* Calibration of one module (MRZ_get_adjust_parameters). Times in seconds. */
typedef struct MRZadjust {
  double min_line_zoom1;
  double min_line_limit;
  double max_line_time;
  double flyback_zoom1;
  double flyback_limit;
  double delay_exponent;
  uint16_t delay_constant;
  uint16_t dac_step; /* DAC codes per curve point */
  uint16_t spare_word;
  int16_t max_zoom;
  uint16_t flags; /* bit 0: the card carries a factory block */
  char reserved[10];
} MRZadjust;

/* Identification block of the card EEPROM. Text fields are NUL-terminated
 * unless they fill their whole length. */
typedef struct MRZ_EEP_Data {
  char module_type[16];
  char serial_no[16];
  char date[16];
} MRZ_EEP_Data;

/* Two text fields of the card EEPROM's defines block. */
typedef struct MRZ_EEP_Def {
  char define1[12];
  char define2[12];
  char reserved[16]; /* zeroed by the read, ignored by the write */
} MRZ_EEP_Def;

/* Control word of the control box: byte 0 is the low byte. */
typedef struct TQNdata {
  uint8_t byte0;
  uint8_t byte1;
} TQNdata;

/* Identification and setup of the control box EEPROM. */
typedef struct TQN_EEP_Data {
  char box_type[16];
  char serial_no[16];
  char date[16];
  uint8_t setup[2];
  char spare[14];
} TQN_EEP_Data;

typedef struct TQN_LV_EEP_Setup {
  uint8_t setup[2];
} TQN_LV_EEP_Setup;

#pragma pack(pop)

/* LabVIEW counted string: a 32-bit byte count followed by the bytes, no NUL.
 * LabVIEW passes strings to external code as handles (LVStr **). */
#ifndef MRZ_LVSTR_DEFINED
#define MRZ_LVSTR_DEFINED
typedef struct LVStr {
  int32_t cnt;
  unsigned char str[1];
} LVStr;
#endif

typedef struct MRZ_LV_EEP_Data {
  LVStr** module_type;
  LVStr** serial_no;
  LVStr** date;
} MRZ_LV_EEP_Data;

typedef struct TQN_LV_EEP_Data {
  LVStr** box_type;
  LVStr** serial_no;
  LVStr** date;
} TQN_LV_EEP_Data;

MRZ_STATIC_ASSERT(sizeof(MRZdata) == 80, "MRZdata is 80 bytes");
MRZ_STATIC_ASSERT(offsetof(MRZdata, LINE_TIME) == 16, "MRZdata.LINE_TIME at 16");
MRZ_STATIC_ASSERT(offsetof(MRZdata, ZOOM_FACTOR) == 20, "MRZdata.ZOOM_FACTOR at 20");
MRZ_STATIC_ASSERT(offsetof(MRZdata, OFFSET_X) == 24, "MRZdata.OFFSET_X at 24");
MRZ_STATIC_ASSERT(offsetof(MRZdata, PARK_OFFS_X) == 32, "MRZdata.PARK_OFFS_X at 32");
MRZ_STATIC_ASSERT(offsetof(MRZdata, L1_POWER) == 40, "MRZdata.L1_POWER at 40");
MRZ_STATIC_ASSERT(offsetof(MRZdata, RECT_ZOOM_X) == 48, "MRZdata.RECT_ZOOM_X at 48");
MRZ_STATIC_ASSERT(offsetof(MRZdata, SCAN_RATE) == 56, "MRZdata.SCAN_RATE at 56");
MRZ_STATIC_ASSERT(offsetof(MRZdata, PARK_CENTER) == 58, "MRZdata.PARK_CENTER at 58");
MRZ_STATIC_ASSERT(offsetof(MRZdata, SCAN_TRIGGER) == 60, "MRZdata.SCAN_TRIGGER at 60");
MRZ_STATIC_ASSERT(offsetof(MRZdata, reserved) == 62, "MRZdata.reserved at 62");

MRZ_STATIC_ASSERT(sizeof(MRZModInfo) == 28, "MRZModInfo is 28 bytes");
MRZ_STATIC_ASSERT(offsetof(MRZModInfo, base_adr) == 10, "MRZModInfo.base_adr at 10");
MRZ_STATIC_ASSERT(offsetof(MRZModInfo, serial_no) == 12, "MRZModInfo.serial_no at 12");
MRZ_STATIC_ASSERT(sizeof(MRZ_LV_ModInfo) == 12, "MRZ_LV_ModInfo is 12 bytes");

MRZ_STATIC_ASSERT(sizeof(MRZScanInfo) == 64, "MRZScanInfo is 64 bytes");
MRZ_STATIC_ASSERT(offsetof(MRZScanInfo, pixel_time) == 8, "MRZScanInfo.pixel_time at 8");
MRZ_STATIC_ASSERT(offsetof(MRZScanInfo, point_time) == 48, "MRZScanInfo.point_time at 48");
MRZ_STATIC_ASSERT(offsetof(MRZScanInfo, lines_per_frame) == 56, "MRZScanInfo.lines_per_frame at 56");
MRZ_STATIC_ASSERT(offsetof(MRZScanInfo, phase_delay) == 62, "MRZScanInfo.phase_delay at 62");

MRZ_STATIC_ASSERT(sizeof(MRZadjust) == 68, "MRZadjust is 68 bytes");
MRZ_STATIC_ASSERT(offsetof(MRZadjust, max_line_time) == 16, "MRZadjust.max_line_time at 16");
MRZ_STATIC_ASSERT(offsetof(MRZadjust, flyback_zoom1) == 24, "MRZadjust.flyback_zoom1 at 24");
MRZ_STATIC_ASSERT(offsetof(MRZadjust, delay_exponent) == 40, "MRZadjust.delay_exponent at 40");
MRZ_STATIC_ASSERT(offsetof(MRZadjust, delay_constant) == 48, "MRZadjust.delay_constant at 48");
MRZ_STATIC_ASSERT(offsetof(MRZadjust, dac_step) == 50, "MRZadjust.dac_step at 50");
MRZ_STATIC_ASSERT(offsetof(MRZadjust, spare_word) == 52, "MRZadjust.spare_word at 52");
MRZ_STATIC_ASSERT(offsetof(MRZadjust, max_zoom) == 54, "MRZadjust.max_zoom at 54");
MRZ_STATIC_ASSERT(offsetof(MRZadjust, flags) == 56, "MRZadjust.flags at 56");
MRZ_STATIC_ASSERT(offsetof(MRZadjust, reserved) == 58, "MRZadjust.reserved at 58");

MRZ_STATIC_ASSERT(sizeof(MRZ_EEP_Data) == 48, "MRZ_EEP_Data is 48 bytes");
MRZ_STATIC_ASSERT(sizeof(MRZ_EEP_Def) == 40, "MRZ_EEP_Def is 40 bytes");
MRZ_STATIC_ASSERT(offsetof(MRZ_EEP_Def, reserved) == 24, "MRZ_EEP_Def.reserved at 24");
MRZ_STATIC_ASSERT(sizeof(TQNdata) == 2, "TQNdata is 2 bytes");
MRZ_STATIC_ASSERT(sizeof(TQN_EEP_Data) == 64, "TQN_EEP_Data is 64 bytes");
MRZ_STATIC_ASSERT(offsetof(TQN_EEP_Data, setup) == 48, "TQN_EEP_Data.setup at 48");
MRZ_STATIC_ASSERT(offsetof(TQN_EEP_Data, spare) == 50, "TQN_EEP_Data.spare at 50");
MRZ_STATIC_ASSERT(sizeof(TQN_LV_EEP_Setup) == 2, "TQN_LV_EEP_Setup is 2 bytes");
MRZ_STATIC_ASSERT(offsetof(LVStr, str) == 4, "LVStr bytes follow the 32-bit count");

/* ------------------------------------------------------------------------ */
/* Functions                                                                */
/* ------------------------------------------------------------------------ */

/* Declares an exported function and its stdcall twin. */
#define MRZ_DECLARE_PAIR(ret, name, args) \
  MRZ_EXPORT ret MRZ_##name args;         \
  MRZ_EXPORT ret MRZ_STDCALL MRZstd_##name args;
#define TQN_DECLARE_PAIR(ret, name, args) \
  MRZ_EXPORT ret TQN_##name args;         \
  MRZ_EXPORT ret MRZ_STDCALL TQNstd_##name args;

/* Start-up from the initialisation file ini_file (NULL: module 0 with the
 * built-in defaults); returns 0 or the last stored status: -1 the file cannot
 * be opened (or is no regular file) or has no [MRZ_BASE] section, -2 no
 * MRZ400 identification line, -3 no memory, -4 a line of 300 characters or
 * more anywhere in the file (nothing is taken from such a file; each of -1
 * to -4 leaves the mode, every module and every card as they were), -5 no
 * module ended active (no card, or every card held by another program or
 * not openable, or a card not identified, below; the cards of an earlier
 * start-up are released all the same).
 * Module numbers follow the cards' serial numbers (module 0 has the
 * smallest), read when the library is loaded. Every card with the cards' PCI
 * identity is counted; one that could not be identified then, whatever the
 * cause (init_status -9 below), is looked for again here; while any card
 * stays unidentified, no module number is known, so in hardware mode no card
 * is used at all: the result is -5, that card's module (numbered after the
 * identified cards) has init_status -9, the other modules with a card -1,
 * and stderr names the card and the cause. MRZ_set_mode into hardware
 * refuses the same way. The numbering holds for the life of the process: a
 * module opens the card it was numbered with, in the PCI slot where it was
 * found, and only when the card's serial number read again is the same; a
 * card taken out since, another card in its slot, or one whose serial cannot
 * be read leaves the module unopened (init_status -5) with a line on stderr,
 * and a card put in since is not used. So no card ever runs on another
 * module's settings.
 * In a forked child every module is opened and claimed for the child anew: a
 * card its parent still holds shows in_use -1 and init_status -6, as a card
 * of any other running program.
 * A result of 0 says only that some module ended active: how each module
 * fared is its own status, to be read per module (MRZ_get_init_status,
 * MRZ_get_module_info). A module with init_status -2 (identification block
 * bad), -4 (self test failed), -7 (user calibration lost, built-in values
 * used) or -8 (factory calibration damaged) is in use all the same; one with
 * -5, -6 (held by another program, in_use -1 or -2) or -9 is not.
 * Lines that the file's reading rules take otherwise than they seem to mean
 * are read as ever and told on stderr, once per line, as "file:line: what
 * was taken": a TAB between a key and its '=' (the key is then not found), a
 * section whose name contains the wanted one taken for it ([OLD_MRZ_BASE]
 * for [MRZ_BASE], [MRZ_MODULE10] for [MRZ_MODULE1]), and a SIMULATION value
 * other than the whole number 0 or 120 on the key's own line. */
MRZ_DECLARE_PAIR(short, init, (char* ini_file))
/* Releases every card this process claimed (a scan is stopped, the in-use
 * bit cleared); every module is inactive afterwards, and
 * MRZ_set_parameter(-1, ...) answers -5 as before MRZ_init. 1 when MRZ_init
 * was not called, else 2; MRZ_ERR_WINDRIVER (-16) when another program kept
 * a card's bus busy for the whole wait (10 s): that card's scan and in-use
 * bit were left as they were (the card then reads as left by a program that
 * has ended, in_use -2). In a forked child nothing of the parent's cards is
 * released. */
MRZ_DECLARE_PAIR(short, close, (void))
/* Switches between hardware (0) and simulation (120) and (re)initialises the
 * modules whose in_use[m] is non-zero (in_use: four ints); the others are
 * released (into simulation, every card this process claimed is, and no
 * simulated module keeps a card open). Into
 * hardware while a card is not identified (see MRZ_init): every module
 * released, -5. force_use non-zero takes over cards another program holds
 * (MRZModInfo.in_use -1) or a program that has ended left claimed (-2; its
 * scan, if the card still scans, is stopped). In a forked child a module of
 * the parent is claimed for the child anew, as by MRZ_init.
 * Returns the mode, or the last failing module status, or -5 when no module
 * is in use; MRZ_ERR_WINDRIVER (-16) when a card it released could not be,
 * because another program kept the card's bus busy for the whole wait
 * (10 s): as with MRZ_close, the module is released in the tables but the
 * card's scan and in-use bit were left as they were (in_use -2 for the next
 * program); -7 before MRZ_init, -15 for a NULL in_use or any other mode
 * (nothing is changed then). */
MRZ_DECLARE_PAIR(short, set_mode, (short mode, short force_use, int* in_use))
/* FPGA version of the module's card. */
MRZ_DECLARE_PAIR(short, get_version, (short mod_no, unsigned short* version))

/* The module's ACTIVE word (1 or 0), or -6. */
MRZ_DECLARE_PAIR(short, test_if_active, (short mod_no))
MRZ_DECLARE_PAIR(short, get_init_status, (short mod_no, short* ini_status))
MRZ_DECLARE_PAIR(short, get_module_info, (short mod_no, MRZModInfo* mod_info))
/* The library mode (enum mrz_mode). */
MRZ_DECLARE_PAIR(short, get_mode, (void))
/* Copies the text of error_id into dest_string (max_length bytes including
 * the NUL; NULL copies nothing). Returns 0, or MRZ_ERR_ID_RANGE (25) with
 * "Error ID is out of range" for a code outside the table. */
MRZ_DECLARE_PAIR(short, get_error_string, (short error_id, char* dest_string, short max_length))
MRZ_EXPORT short MRZ_LV_get_module_info(short mod_no, MRZ_LV_ModInfo* mod_info);

/* Scan parameters. mod_no -1 in MRZ_set_parameter sets every active module.
 * LINE_TIME outside single-line mode does not invalidate the scan curve: a
 * caller that changes it in frame mode recomputes the curve
 * (MRZ_prepare_scan_curve) before the next scan. */
MRZ_DECLARE_PAIR(short, set_parameters, (short mod_no, MRZdata* mrzdata))
MRZ_DECLARE_PAIR(short, get_parameters, (short mod_no, MRZdata* mrzdata))
MRZ_DECLARE_PAIR(short, get_parameter, (short mod_no, short par_id, float* value))
MRZ_DECLARE_PAIR(short, set_parameter, (short mod_no, short par_id, float value))

/* Computes the scan curves and the timing and loads them into the card; the
 * zoom, frame size, LINE_TIME and offsets it had to adjust are written back
 * into the parameters. A running scan is restarted afterwards, a parked beam
 * stays parked. 0; -6, -8; -15 the frame cannot be reduced to fit; -3 no
 * memory.
 * A card whose bus another program keeps busy for the whole wait (10 s, one
 * wait a call): the scan calls below and this one fail without writing to
 * the card, MRZ_start_scan with -18, MRZ_stop_scan and a park with -19, this
 * call, the parameter setters and a park release with MRZ_ERR_WINDRIVER
 * (-16). */
MRZ_DECLARE_PAIR(short, prepare_scan_curve, (short mod_no))

/* Scanning, status and beam parking. MRZ_start_scan computes an invalid
 * curve first (-18: busy, no curve, or no status bit set by the start; the
 * "ended" bit an earlier scan latched does not count);
 * MRZ_stop_scan -19 while the card still runs. MRZ_test_state gives the
 * status word (bit 0 scanning, bit 4 parked) and, with clear_flags, clears
 * the card's latched bits. MRZ_park_beam with active 1 stops the scan and
 * holds the beam at the curve centre (center 1) or at the offsets in percent
 * (NULL keeps the stored PARK_OFFS_X/Y); when the scan does not stop it
 * returns the stop's -19 and parks nothing; active 0 releases it without
 * restarting the scan. MRZ_get_scan_info copies the timing of the last
 * computation (-15 for a NULL record). */
MRZ_DECLARE_PAIR(short, start_scan, (short mod_no))
MRZ_DECLARE_PAIR(short, stop_scan, (short mod_no))
MRZ_DECLARE_PAIR(short, test_state, (short mod_no, short* state, short clear_flags))
MRZ_DECLARE_PAIR(short, park_beam, (short mod_no, short active, short center, float* offs_x, float* offs_y))
MRZ_DECLARE_PAIR(short, get_scan_info, (short mod_no, MRZScanInfo* scan_info))

/* Calibration: from is an enum mrz_adjust_source; save_to_eep 0 stores only,
 * 3 also saves the factory block, any other value the user block. Every
 * EEPROM save reads its block back: bytes that differ from those written
 * (a write-protected part) give MRZ_ERR_EEPROM_WRITE. A block holds flags
 * from 0 to 99: a save of flags above 99 is refused with
 * MRZ_ERR_PARAMETER_VALUE, and nothing is stored or written. On a card that
 * carries a factory block (flags bit 0), MRZ_ADJUST_DEFAULTS in hardware mode
 * loads that block; when it is unreadable (MRZ_ERR_EEPROM_READ) or its
 * checksum wrong (MRZ_ERR_EEPROM_CHECKSUM) the call returns that error and
 * changes nothing. A good save of the user block clears init_status -7, one
 * of the factory block init_status -8. */
MRZ_DECLARE_PAIR(short, get_adjust_parameters, (short mod_no, MRZadjust* adjpara, short from))
MRZ_DECLARE_PAIR(short, set_adjust_parameters, (short mod_no, MRZadjust* adjpara, short save_to_eep))

/* Card EEPROM identification and defines. write_enable is an interlock
 * against accidental writes, not access control: it must equal the library's
 * write-enable word, 0x5157 unless the environment variable
 * MRZ_EEPROM_WRITE_ENABLE (decimal, or hexadecimal with 0x, from 1 to 65535)
 * sets another one for the process; any other value is reported once on
 * standard error and leaves 0x5157 in force. The same word guards
 * TQN_write_eeprom_data. MRZ_write_eeprom_defines reads the module's defines
 * block first, so that its third field, which no call exchanges, is written
 * back as that card holds it; a block that cannot be read
 * (MRZ_ERR_EEPROM_READ) is not written.
 * MRZ_LV_get_eeprom_data (and TQN_LV_get_eeprom_data below) checks the module
 * before it uses a handle; a NULL record or a NULL string handle returns 0
 * with nothing done. */
MRZ_DECLARE_PAIR(short, get_eeprom_data, (short mod_no, MRZ_EEP_Data* eep_data))
MRZ_DECLARE_PAIR(short, write_eeprom_data, (short mod_no, unsigned short write_enable, MRZ_EEP_Data* eep_data))
MRZ_DECLARE_PAIR(short, get_eeprom_defines, (short mod_no, MRZ_EEP_Def* eep_def))
MRZ_DECLARE_PAIR(short, write_eeprom_defines, (short mod_no, MRZ_EEP_Def* eep_def))
MRZ_EXPORT short MRZ_LV_get_eeprom_data(short mod_no, MRZ_LV_EEP_Data* eep_data);

/* Control box (TQN-UNIT-77) behind the module's card. TQN_init reaches the
 * box, loads its EEPROM block and writes the configured control word; its
 * status (enum tqn_init_status) is kept per module. Every other call except
 * TQN_get_init_status refuses with MRZ_ERR_TQN_NOT_ACTIVE while that status
 * is below TQN_INIT_CHECKSUM. TQN_set_parameters always sets bit 7 of byte 1
 * (the caller's record shows it) and stores the word in the box EEPROM's
 * setup bytes too; while the box block fails its checksum (box status -1) it
 * writes the control word but not the setup bytes and returns
 * MRZ_ERR_TQN_CHECKSUM: only TQN_write_eeprom_data, which writes the whole
 * block, makes a damaged block good. TQN_get_parameters: from 0 the control
 * word in the box, 1 the box word, 2 the setup bytes in its EEPROM.
 * TQN_read_status gives the status byte sign-extended. TQN_write_eeprom_data
 * takes the same write-enable word as MRZ_write_eeprom_data. A NULL record or
 * out-pointer returns 0 with nothing done. */
TQN_DECLARE_PAIR(short, init, (short mod_no))
TQN_DECLARE_PAIR(short, set_parameters, (short mod_no, TQNdata* tqndata))
TQN_DECLARE_PAIR(short, get_version, (short mod_no, unsigned char* version))
TQN_DECLARE_PAIR(short, get_init_status, (short mod_no, short* ini_status))
TQN_DECLARE_PAIR(short, read_status, (short mod_no, unsigned short* status))
TQN_DECLARE_PAIR(short, get_parameters, (short mod_no, short from, TQNdata* tqndata))
TQN_DECLARE_PAIR(short, get_eeprom_data, (short mod_no, TQN_EEP_Data* eep_data))
TQN_DECLARE_PAIR(short, write_eeprom_data, (short mod_no, unsigned short write_enable, TQN_EEP_Data* eep_data))
MRZ_EXPORT short TQN_LV_get_eeprom_data(short mod_no, TQN_LV_EEP_Data* eep_data);
MRZ_EXPORT short TQN_LV_get_eeprom_setup(short mod_no, TQN_LV_EEP_Setup* eep_setup);

#undef MRZ_DECLARE_PAIR
#undef TQN_DECLARE_PAIR
#undef MRZ_STATIC_ASSERT

#ifdef __cplusplus
}
#endif

#endif /* MRZ400_H */
