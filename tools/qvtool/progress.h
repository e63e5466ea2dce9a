// A progress bar for transfers on standard error: bytes, rate and time
// left, redrawn at most ten times a second. Silent unless standard error is
// a terminal.
#ifndef QVTOOL_PROGRESS_H
#define QVTOOL_PROGRESS_H

#include <cstdint>
#include <string>

namespace qvtool {

class Progress {
 public:
  // total -1: unknown (no percentage, no time left).
  Progress(std::string label, long long total);
  // Ends the line when a bar was drawn.
  ~Progress();
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  void update(unsigned long long bytes);
  // For QvFTProgressCallback: data is the Progress.
  static void callback(unsigned long long bytes, void* data);

 private:
  void draw(bool last);

  std::string label_;
  long long total_;
  bool enabled_;
  bool drawn_ = false;
  unsigned long long bytes_ = 0;
  uint64_t startTicks_;
  uint64_t lastDrawTicks_ = 0;
};

// "1.5 MiB" and the like.
std::string byteText(double bytes);

}  // namespace qvtool

#endif
