// Fetching of the resources a report names (linked style sheets, images) into local files.
//
// The report reader asks for every remote resource through this interface, so that tests can stand
// in for the network and the transport stays in one place.
#pragma once

#include <string>

class ResourceDownloader {
 public:
  virtual ~ResourceDownloader() = default;

  // Downloads `url` into a new file of the work directory, named after the content type the server
  // reports (its extension follows it). On success returns true with the file's full path in
  // `*local_path`; the caller owns the file and deletes it when done. On failure returns false with
  // the reason in `*error_text` (the HTTP status, or the transport's message); no file is left
  // behind that the caller must know of.
  virtual bool FetchToFile(const std::string& url, std::string* local_path, std::string* error_text) = 0;
};

// The downloader of the product: GetHttpFile with no cookie and the library route on. Stateless and
// safe to share between threads.
ResourceDownloader& HttpResourceDownloader();
