// The listener: starting on a port, refusing bad and busy ports, and moving to another port.
#include <gtest/gtest.h>

#include "server/server_strings.h"
#include "server/tests/server_test_support.h"

namespace {

using namespace server_test;
using namespace std::chrono_literals;

std::string PortText(const char* format, int port) {
  char text[512];
  std::snprintf(text, sizeof text, format, port);
  return text;
}

TEST(ListenerTest, StartsOnAFreePortAndRefusesBusyAndImpossibleOnes) {
  TempDir dir;
  ServerSettings settings;
  settings.home = dir.path();
  settings.bind_address = "127.0.0.1";
  settings.engine = [](const EngineCall&) {};
  CTabulonSvrApp app(settings);  // no loop: a port can be tried without one
  std::string error;
  const HeldPort held;
  const int port = held.port();
  EXPECT_TRUE(app.StartServer(port, &error)) << error;
  bool listening = false;
  int current = 0;
  app.GetServerState(&listening, &current);
  EXPECT_TRUE(listening);
  EXPECT_EQ(current, port);
  const int client = Connect(port);
  EXPECT_GE(client, 0);
  ::close(client);

  CTabulonSvrApp other(settings);
  EXPECT_FALSE(other.StartServer(port, &error));
  EXPECT_EQ(error, PortText(server_strings::kPortInUse, port));
  other.GetServerState(&listening, &current);
  EXPECT_FALSE(listening);

  for (int bad : {0, -5, 70000}) {
    EXPECT_FALSE(app.StartServer(bad, &error)) << bad;
    EXPECT_EQ(error, PortText(server_strings::kCannotListen, bad));
    app.GetServerState(&listening, &current);
    EXPECT_FALSE(listening);  // the old listener was stopped first
  }
}

TEST(ListenerTest, LoadPortWithoutAStoredValueIs80) {
  TempDir dir;
  ::setenv("TABULON_SYSTEM_SETTINGS_DIR", (dir.path() + "/system").c_str(), 1);
  bool found = true;
  EXPECT_EQ(CTabulonSvrApp::LoadPort(&found), 80);
  EXPECT_FALSE(found);
}

TEST(ListenerTest, PortChangeMovesOrFallsBackToTheStoredPort) {
  InProcessServer server;
  ASSERT_TRUE(server.Start());
  const int stored = server.port();
  std::string error;

  // To a busy port: back on the stored port, nothing stored, the first failure's text.
  platform::ListenStep failed;
  platform::UniqueFd holder = platform::CreateListenSocket("127.0.0.1", 0, 5, &failed);
  const int busy = platform::LocalPort(holder.get());
  ASSERT_TRUE(server.app().RequestPortChange(busy, test_support::kWaitCeiling, &error));
  server.OnLoop([] {});  // the port is stored after the waiting job was released
  EXPECT_EQ(error, PortText(server_strings::kPortInUse, busy));
  EXPECT_EQ(CTabulonSvrApp::LoadPort(), stored);
  EXPECT_EQ(StatusLine(Get(stored, "/")), "HTTP/1.0 200 OK");

  // To a free port: moved and stored.
  const HeldPort nextHeld;
  const int next = nextHeld.port();
  ASSERT_TRUE(server.app().RequestPortChange(next, test_support::kWaitCeiling, &error));
  server.OnLoop([] {});
  EXPECT_EQ(error, "");
  EXPECT_EQ(CTabulonSvrApp::LoadPort(), next);
  EXPECT_EQ(StatusLine(Get(next, "/")), "HTTP/1.0 200 OK");
  EXPECT_LT(Connect(stored), 0);

  // While not listening: the new port is tried directly.
  server.OnLoop([&] { server.app().StopServer(); });
  const HeldPort thirdHeld;
  const int third = thirdHeld.port();
  ASSERT_TRUE(server.app().RequestPortChange(third, test_support::kWaitCeiling, &error));
  server.OnLoop([] {});
  EXPECT_EQ(error, "");
  EXPECT_EQ(CTabulonSvrApp::LoadPort(), third);
  EXPECT_EQ(StatusLine(Get(third, "/")), "HTTP/1.0 200 OK");
}

}  // namespace
