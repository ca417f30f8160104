// The files the programs make in the work folder, their names, and how leftovers are removed.
//
// Names. Every file made for a request or a conversion in the work folder (a downloaded report or
// style sheet, an upload, a workbook and its placeholder) is "rep<32 hex digits>-<pid>.<ext>"
// (MakeUniqueFile): 128 random bits, so that no client can guess another's file, and the process id
// of its maker, so that a later start can tell the leftover of a process that is gone from a file
// that a running program still uses. The output temporary of such a workbook,
// ".<name>.<random>.tmp", carries the pid through the name it belongs to.
//
// A preview keeps its source for its frames as "rep<32 hex digits>.prv.<ext>": no pid, because it
// belongs to no process but to the preview's page, which names it by its 32 digits (the preview id)
// and never by its path. The sweep removes it an hour after it was kept.
//
// Every function here takes the folder with or without its trailing '/', never follows a symbolic
// link, and touches only plain files of the names above: a user's file and another program's file
// are left alone. Failures are silent (a file that cannot be removed stays).
#pragma once

#include <sys/types.h>

#include <ctime>
#include <string>

// How long a kept preview source lives.
inline constexpr time_t kKeptPreviewLifetime = 3600;

// Whether a file name is one the engine makes in the work folder, kept previews and the names of
// older releases included: "rep", one or more hexadecimal digits, then '-' or '.'. A request may never
// name such a file itself.
bool IsEngineFileName(const std::string& name);

// The pid in the name of a file made for a request or its output temporary; 0 for any other name.
pid_t WorkFileOwner(const std::string& name);

// Removes the request files and output temporaries of process `pid` (at the end of a server).
void RemoveWorkFilesOf(const std::string& dir, pid_t pid);

// Notes that this process made a file in `dir` (MakeUniqueFile does), for RemoveOwnWorkFiles.
void NoteOwnWorkFolder(const char* dir);

// Removes the request files and output temporaries of this process in every folder noted so far: for a
// program about to end other than by its own road (a signal, a hung conversion), which leaves the
// removal of its files to nobody else. Never throws.
void RemoveOwnWorkFiles() noexcept;

// Removes the request files and output temporaries whose process is gone (at the start of a server):
// no process has their pid, or the process that has it started more than kPidReuseSlack seconds after
// the file was last written (the pid was used again: a process writes its files while it runs; the
// slack allows for a clock set forward since). Files that name this process are leftovers too: a new
// process has made none yet.
inline constexpr time_t kPidReuseSlack = 60;
void RemoveLeftoverWorkFiles(const std::string& dir);

// For programs that run one request each (tabulon-cgi), at their start, before they make a file:
// RemoveLeftoverWorkFiles and SweepKeptPreviews on `dir`, unless a sweep of the folder began less than
// kWorkFolderSweepInterval seconds before `now`. The time of the last sweep is the modification time
// of the folder's stamp file (kWorkFolderSweepStamp); a stamp that is not a plain file of this
// process's account is left alone, and the folder is then swept at every start. A stamp dated after
// `now` (the clock was set back) counts as old.
inline constexpr time_t kWorkFolderSweepInterval = 60;
inline constexpr char kWorkFolderSweepStamp[] = ".tabulon-swept";
void SweepWorkFolderNowAndThen(const std::string& dir, time_t now);

// Removes kept previews older than kKeptPreviewLifetime at `now`, and the uploads that older releases
// kept for previews ("rep<16 hex digits>.tmp.html").
void SweepKeptPreviews(const std::string& dir, time_t now);

// Keeps `path` (a request file of the work folder) for a preview: renames it to a fresh kept name in
// the same folder, with the extension it had. True with the preview id in *id.
bool KeepForPreview(const std::string& path, std::string* id);

// Whether `id` has the form of a preview id (32 lower-case hexadecimal digits).
bool IsPreviewId(const std::string& id);

// The kept preview source of `id` in `dir`: true with its path in *path.
bool FindKeptPreview(const std::string& dir, const std::string& id, std::string* path);

// Gives the file `from` the name `to` in the same file system, never replacing a file that has that
// name. False with errno set (EEXIST when the name is taken).
bool MoveToNewName(const std::string& from, const std::string& to);
