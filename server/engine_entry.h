// The seam between the HTTP server and the request engine: the one call a worker thread makes to answer
// an engine request. The server builds it and the program chooses the engine (the real one in
// TabulonSvr, a stub in tests).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

class CgiOutputSink;
class ConsoleServer;
class TaskOutcome;
class WorkSpaceClaim;

// Everything the engine receives for one request. All of it lives at least as long as the call (it is
// shared-owned by the worker, so even a worker that was abandoned keeps it valid).
struct EngineCall {
  const char* environment = nullptr;  // CGI block: "NAME=value" strings, each ended by NUL, then a NUL
  std::string_view body;               // the request body (empty for GET)
  WorkSpaceClaim* upload_room = nullptr;  // the room a spooled body claimed for an upload's file too (may be null)
  CgiOutputSink* output = nullptr;    // the only place the engine writes its CGI response to
  std::atomic<int32_t>* cancel = nullptr;   // non-zero asks the engine to stop
  std::atomic<int32_t>* percent = nullptr;  // progress 0-100, written by the engine
  std::atomic<int32_t>* stamp = nullptr;    // wall-clock seconds of the last progress, written by the engine
  char* trace = nullptr;              // the step the engine is in, for failure reports
  int trace_size = 0;
  uint16_t task_id = 0;
  ConsoleServer* console = nullptr;   // what the web console may ask of this server (may be null)
  TaskOutcome* outcome = nullptr;     // how the task ends, for its task page (may be null)
};

// Answers one request by writing a CGI response (header lines, an empty line, the body) to
// call.output. May throw: the worker turns any exception into the exception page.
using EngineEntry = std::function<void(const EngineCall& call)>;

// The request engine of the product (CgiEngine::DoConvert on a CgiInputWeb of the call).
void RunRequestEngine(const EngineCall& call);
