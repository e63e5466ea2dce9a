// A scripted FTP server for faults a real server does not show: a thread
// that accepts one control connection on 127.0.0.1 and runs the test's
// script against it. Every wait has a deadline, so a script that expects
// more than the client sends ends on its own.
#ifndef QV_FILETRANSFER_TESTING_FAKE_FTP_SERVER_H
#define QV_FILETRANSFER_TESTING_FAKE_FTP_SERVER_H

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qvtest {

class FakeFtpSession {
 public:
  explicit FakeFtpSession(int control) : control_(control) {}
  ~FakeFtpSession();

  // False when the client is gone.
  bool send(const std::string& text);
  // The next command line without its CRLF; "" on a closed connection or
  // after waitMs.
  std::string command(int waitMs = 20000);
  // Reads a command, logs it, answers with reply; false when it does not
  // start with prefix.
  bool expect(const std::string& prefix, const std::string& reply);
  // "220" greeting and a USER/PASS exchange.
  bool greetAndLogin();
  // Answers the next command (EPSV) with a port of a new data listener.
  bool answerPassive();
  bool acceptData(int waitMs = 10000);
  void sendData(const std::string& bytes);
  std::string readAllData(int waitMs = 20000);
  void closeData();
  void closeControl();
  // Holds the connection without reading or writing.
  void pause(int ms);

  std::vector<std::string> commands() const;

 private:
  int control_;
  int listener_ = -1;
  int data_ = -1;
  std::string pending_;
  mutable std::mutex mutex_;
  std::vector<std::string> commands_;  // guarded by mutex_
};

class FakeFtpServer {
 public:
  using Script = std::function<void(FakeFtpSession&)>;
  explicit FakeFtpServer(Script script);
  // Waits for the script to end (bounded by its own deadlines).
  ~FakeFtpServer();
  FakeFtpServer(const FakeFtpServer&) = delete;
  FakeFtpServer& operator=(const FakeFtpServer&) = delete;

  unsigned short port() const { return port_; }
  // Waits until the script has run; the commands it saw.
  std::vector<std::string> finish();
  // Control connections accepted so far.
  int connections() const { return connections_.load(); }

 private:
  void run(Script script);

  int listener_ = -1;
  unsigned short port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::vector<std::string> commands_;
  std::thread thread_;
};

}  // namespace qvtest

#endif
