// A multipart/mixed MIME message: CMailMessage's header plus the MIME lines, and a body made of a
// preamble, one part per entry of the part list, each introduced by the boundary line, and the
// closing boundary.
//
// Parts do not write themselves: the process-wide CMIMETypeManager holds one content agent per
// content-type number, and the agent of a part's type writes the part's header and content. Two agents
// exist, registered once by the first CMIMEMessage constructed: CTextPlain (type 0, the message text
// wrapped to the line length) and CAppOctetStream (type 1, a file attached in Base64). A part whose
// type has no agent is left out.
//
// Thread safety: the type manager is shared by every thread and guards its list with a lock; the
// agents hold only constant data, so any number of threads may let them write at once. A message
// belongs to one thread.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "mail/mail_message.h"
#include "platform/file.h"

class CMIMEContentAgent;

class CMIMEMessage : public CMailMessage {
 public:
  enum ContentType { TEXT_PLAIN = 0, APPLICATION_OCTETSTREAM = 1 };

  struct CMIMEPart {
    int m_nEncoding = 0;
    int m_nContentType = 0;
    std::string m_sParameters;  // appended to the text part's Content-Type
    int m_nPathFlag = 0;
    std::string m_sContent;     // the text (type 0) or the file path (type 1)
  };

  // The process-wide registry of content agents; it owns them and deletes them at program exit.
  class CMIMETypeManager {
   public:
    static CMIMETypeManager& Instance();
    // Appends a non-null agent, under the lock.
    void RegisterAgent(std::unique_ptr<CMIMEContentAgent> agent);
    // The first registered agent that handles `contentType`, or null; under the lock.
    CMIMEContentAgent* FindAgent(int contentType);
    int GetAgentCount();

   private:
    CMIMETypeManager() = default;
    std::mutex m_lock;
    std::vector<std::unique_ptr<CMIMEContentAgent>> m_agents;
  };

  CMIMEMessage();
  ~CMIMEMessage() override;

  // Stores a part with `content` trimmed of white space at both ends: a type-0 part goes to the front
  // of the list, every other part to the end. Returns 1.
  int AddPart(const std::string& content, int contentType, const std::string& parameters = "", int encoding = 0,
              int pathFlag = 0);

  // Append CR LF unless `text` already ends with it, then "--<boundary>\r\n" or "--<boundary>--\r\n".
  void InsertBoundary(std::string& text) const;
  void InsertEndBoundary(std::string& text) const;

 protected:
  void BuildHeader() override;
  void BuildBody() override;
  virtual void AppendParts();

  std::string m_sNoMIMEText;       // the preamble
  std::string m_sPartBoundary;     // fixed for every message
  std::string m_sMIMEContentType;  // "multipart/mixed"
  std::vector<CMIMEPart> m_MIMEPartList;
};

// Writes one kind of part.
class CMIMEContentAgent {
 public:
  explicit CMIMEContentAgent(int contentType) : m_nMIMETypeIHandle(contentType) {}
  virtual ~CMIMEContentAgent() = default;

  bool HandlesType(int contentType) const { return contentType == m_nMIMETypeIHandle; }
  // Appends the part's header lines, the empty line and the content to `destination`; 1 when written,
  // 0 when not (nothing appended).
  virtual int WritePart(const std::string& content, const std::string& parameters, int encoding, int pathFlag,
                        std::string& destination) const = 0;
  virtual std::string GetTypeString() const = 0;
  // The part's header lines and the empty line that ends them.
  virtual std::string WritePartHeader(const std::string& content, const std::string& parameters, int encoding,
                                      int pathFlag) const = 0;

 protected:
  int m_nMIMETypeIHandle;
};

// Type 0: the message text, wrapped at the last blank before the line length is passed. Plain ASCII
// text goes as it is ("7Bit"); other text goes quoted-printable, labelled charset=utf-8 when it is
// valid UTF-8 and charset=windows-1252 otherwise (the code page the console's pages post in).
class CTextPlain : public CMIMEContentAgent {
 public:
  CTextPlain(int contentType, unsigned lineLength) : CMIMEContentAgent(contentType), m_nWrapPos(lineLength) {}
  int WritePart(const std::string& content, const std::string& parameters, int encoding, int pathFlag,
                std::string& destination) const override;
  std::string GetTypeString() const override { return "text/plain"; }
  std::string WritePartHeader(const std::string& content, const std::string& parameters, int encoding,
                              int pathFlag) const override;
  // Breaks lines longer than the line length at their last blank, trimming white space on both sides
  // of the break. The column count restarts at the character where the excess was found, so a wrapped
  // line may run a few characters past the length; a line without a blank is never broken here (the
  // SMTP client cuts lines that would pass the protocol's limit).
  std::string WrapLines(const std::string& text) const;

 private:
  unsigned m_nWrapPos;
};

// Type 1: the file named by the part's content, as a Base64 attachment.
class CAppOctetStream : public CMIMEContentAgent {
 public:
  explicit CAppOctetStream(int contentType) : CMIMEContentAgent(contentType) {}
  // 0 with nothing appended when the path is empty or the file cannot be opened for reading.
  int WritePart(const std::string& content, const std::string& parameters, int encoding, int pathFlag,
                std::string& destination) const override;
  std::string GetTypeString() const override { return "application/octet-stream"; }
  std::string WritePartHeader(const std::string& content, const std::string& parameters, int encoding,
                              int pathFlag) const override;

 protected:
  // Appends the file's bytes as Base64 lines of 72 characters (54 bytes each) ended by CR LF, the last
  // line shorter, then one more CR LF. A read error ends the lines early.
  virtual void EncodeFile(platform::File& file, std::string& destination) const;
};

// `text` (CR LF line ends) quoted-printable encoded for a mail body: CR LF pairs stay the hard line
// breaks; '!'..'~' but '=', and blanks and tabs that do not end a line, stand for themselves; every
// other byte is "=XX"; a soft break "=\r\n" keeps each line within 76 characters.
std::string QuotedPrintable(const std::string& text);

// The attachment's file name as header parameters write it: the name after the last '/' or '\', control
// bytes dropped and bytes outside ASCII made '_'; a name holding blanks or MIME special characters
// is quoted, with '"' and '\' escaped.
std::string AttachmentFileName(const std::string& path);
