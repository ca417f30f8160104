// A downloader that refuses every remote resource at once, always with the same text: tests and fuzz
// programs hand it to the report reader, so that no run reaches the network, resolves a host name or
// waits on one, and a failure reads the same on every machine.
#pragma once

#include <string>

#include "common/resource_downloader.h"

class RefusingDownloader : public ResourceDownloader {
 public:
  bool FetchToFile(const std::string&, std::string*, std::string* error_text) override {
    *error_text = "no network in tests";
    return false;
  }
};
