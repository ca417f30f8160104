// The daily log of the console converter: one file per local calendar day, "<program folder>/Log/
// %Y-%m-%d.log". Entries are appended byte for byte: no time stamp, separator or line end is added
// (line ends arrive as entries of their own from ConsoleWriter).
#pragma once

#include <string>

// The log folder: the program's folder followed by "/Log".
std::string GetLogFolder();
// Today's file name in local time, "%Y-%m-%d.log".
std::string GetLogFileName();

// Appends `entry` to today's file, creating the folder and the file when missing. False, silently,
// when the folder cannot be created for lack of rights or the file cannot be opened or written; the
// entry is then lost. The file is opened for appending, so entries of concurrent writers (threads
// or processes) never overwrite one another.
bool AppendDailyLog(const std::string& entry);

// The same under an explicit program folder (tests).
bool AppendDailyLogIn(const std::string& programFolder, const std::string& entry);
