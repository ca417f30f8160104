// What the control panel and the first-run dialog need of the world around them: the service's state,
// the stored port, a short test listen, the start and stop commands, the password store and the
// desktop. The program passes SvrDialogHost; tests pass a fake.
#pragma once

#include <chrono>
#include <memory>
#include <string>

class CTabulonSvrApp;

enum class ServiceCommand { kStart, kStop };

class DialogHost {
 public:
  virtual ~DialogHost() = default;

  virtual bool IsServiceRunning() = 0;
  virtual bool IsServiceEnabled() = 0;
  // The stored `http_port`, or 80 with *found false.
  virtual int LoadPort(bool* found) = 0;
  virtual void SavePort(int port) = 0;
  // Listens on `port` in this process (nothing is served); false with the reason.
  virtual bool StartServer(int port, std::string* error) = 0;
  virtual void StopServer() = 0;
  // The command that starts or stops the service, as the user is shown it, and running it without
  // waiting for it.
  virtual std::string CommandLine(ServiceCommand command) = 0;
  virtual void RunCommand(ServiceCommand command) = 0;
  // Stores the web console's administrator password; false with the error text.
  virtual bool StorePassword(const std::string& password, std::string* error) = 0;
  // Opens `url` in the desktop's browser when there is a display.
  virtual void OpenUrl(const std::string& url) = 0;
  virtual void Sleep(std::chrono::milliseconds time) = 0;
};

// The real world: the service of the server home, the settings store, the server's own listener, and
// this program started with -svcstart or -svcstop.
class SvrDialogHost : public DialogHost {
 public:
  SvrDialogHost(CTabulonSvrApp& app, std::string home, std::string program);

  bool IsServiceRunning() override;
  bool IsServiceEnabled() override;
  int LoadPort(bool* found) override;
  void SavePort(int port) override;
  bool StartServer(int port, std::string* error) override;
  void StopServer() override;
  std::string CommandLine(ServiceCommand command) override;
  void RunCommand(ServiceCommand command) override;
  bool StorePassword(const std::string& password, std::string* error) override;
  void OpenUrl(const std::string& url) override;
  void Sleep(std::chrono::milliseconds time) override;

 private:
  CTabulonSvrApp& app_;
  std::string home_;
  std::string program_;
};
