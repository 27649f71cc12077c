// The file dialog with a directory history, and the per-extension lists of
// recently opened files shown in list controls.
//
// Registry (current user, under "Software\QW\<key>" of the application
// index): "FileDialog" holds "FileDir1" (the application's home directory,
// written when it is registered) and "FileDir2" .. "FileDir7" (the
// directories chosen last, newest first); "OpenedFiles" holds per extension
// tag (".qdf" gives "QDF") the count "NoOf<tag>Entries" (0 .. 7) and the
// paths "<tag>FilePath1" .. (1 the newest). Paths of the opened-files lists
// are compared as they stand (case counts).
#pragma once

#include "uir/userint.h"

namespace util {

// 1 while FileSelectPopupWithHistory shows its dialog.
extern int FileSelectPopup_visible;

// Result of FileSelectPopupWithHistory when the chosen name with the default
// extension appended would not fit Path_Name (260 bytes).
inline constexpr int kFileSelectPathTooLong = uir::kErrInvalidValue;

// The file dialog (FileSelectPopup). The default extension is the one the
// type list names first ("*.qdf;*.txt": ".qdf"); File_Spec_with_ext 0 appends
// it to the file spec, and a new file named without it (or with another one)
// gets it appended (for button labels OK and Save, extensions not
// restricted). The chosen directory moves to the front of the directory
// history. Returns the dialog's result when 0 or negative, 1 when the chosen
// file exists, 2 when it does not, kFileSelectPathTooLong (history unchanged).
int FileSelectPopupWithHistory(int app_type, const char* Default_Directory, const char* Default_File_Spec,
                               const char* File_Type_List, const char* Title, int Button_Label, int Restrict_Directory,
                               int Restrict_Extension, int Allow_Cancel, int Allow_Make_Directory, char* Path_Name,
                               int File_Spec_with_ext);

// Fills the list control with the opened files of the pattern's extension
// ("*.qdf"), newest first, each item's value its position.
void create_filehistlist(int app_type, int panel, int ctrl, const char* extension);
// fname was opened or saved: it moves to the front of the list of the
// pattern's extension (a new one enters there; a full list of 7 drops its
// oldest), in the registry and in the list control, whose first item is then
// selected. restrict_ext: only a file with the pattern's extension is taken.
void update_filehistlist(int app_type, int panel, int ctrl, const char* extension, const char* fname, int restrict_ext);
// The same for settings files identified by filter_text: fname must be one,
// and the list control then shows only the entries that are.
void update_filehistlist_filtered(int app_type, int panel, int ctrl, const char* extension, const char* fname,
                                  int restrict_ext, const char* filter_text);
// 1 when the file's first non-empty line contains title_text (exactly or
// without regard to case); 0 when not, or when the file is missing or cannot
// be opened; -4 for a line too long to read.
int test_if_valid_qw_settings_file(const char* path, const char* title_text);
// A wildcard filename (260 bytes) becomes the newest opened file of the
// pattern's extension shown in the list control: 0 (the label copy's
// result) or -1 when the name holds no '*' or the list is empty.
int InitFilenameFromList(int app_type, int panel, int control, char* filename, const char* extension);
// The same; for a pattern holding ".txt" the list keeps only the settings
// files of filter_text and the name comes from what is left (even when the
// name held no '*').
int InitFilenameFromListFiltered(int app_type, int panel, int control, char* filename, const char* extension,
                                 const char* filter_text);
// A wildcard filename (260 bytes) becomes the newest readable entry of the
// pattern's opened-files list: 0 (also when the name holds no '*'); -1 when
// the list is empty; else the last read's result.
int InitFilenameFromRegistry(int app_type, char* filename, const char* extension);

}  // namespace util
