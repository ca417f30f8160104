// The pieces of an engine request that need no socket: the CGI variable list, header names as CGI
// variables, the task marker of a conversion URL and the task-status texts.
#pragma once

#include <cstdint>
#include <list>
#include <string>

// CGI variables "name=value", kept in case-insensitive order of their text (a new entry goes after every
// entry that compares equal). The byte count starts at 2 and grows by each entry's length plus 1.
class CCgiEnvList {
 public:
  void AddVar(const std::string& name, const std::string& value);
  // Every entry with its NUL, in order, then NULs up to the byte count (at least one ends the block).
  std::string MakeEnvBlock() const;
  size_t byte_count() const { return byte_count_; }

 private:
  std::list<std::string> vars_;
  size_t byte_count_ = 2;
};

// "HTTP_" + the name in upper case with '-' as '_' ("user-agent" gives "HTTP_USER_AGENT").
std::string HeaderToCgiVar(const std::string& name);

// The task marker of a conversion query: "&qzxtskid=" + id + "END", where the id may be followed by
// '.' and the task's key. The marker is cut out of `query` whenever "&qzxtskid=" and a later "END" are
// both found. *id is the number read (cut to 16 bits) and the result true when the number is usable:
// present, within 32 bits and not -1. *key receives the key when one of the right form follows.
bool TakeTaskMarker(std::string* query, uint16_t* id, std::string* key);

// Reads a task request's query "N" or "N&k=KEY": false when N is not a number within 32 bits.
bool ParseTaskQuery(const std::string& query, uint16_t* id, std::string* key);

// True for the form of a task key: 32 lower-case hexadecimal digits.
bool IsTaskKey(const std::string& key);
// A new random task key.
std::string NewTaskKey();

// The time text of a task status: "NOT FOUND" when negative, "N minutes" (whole minutes) from 120
// seconds on, else "N seconds".
std::string FormatTaskSeconds(int32_t seconds);

// The answer body of "/gettaskstatus" (after its head). `state` (null for a task the server does not
// know) adds the element <state value="STATE">TEXT</state> after the per cent: the task's state and
// its text (the reason of a failure, a note), escaped for XML and made valid UTF-8.
std::string TaskStatusXml(int32_t seconds, int32_t percent, const char* state = nullptr,
                          const std::string& text = std::string());
