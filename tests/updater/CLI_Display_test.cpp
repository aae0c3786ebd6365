/*
 * Tests for CLI_Display, most of them run on a pseudo-terminal through qmtest::runOnPty, check the
 * exact characters written for progress bars, spinner frames, line clearing and messages. The last
 * one sends standard output to a file instead. The expected strings fix the layout: a 69-character
 * bar between brackets followed by a padded percentage, with an optional "(label)" in front that
 * shortens the bar. The spinner position is shared by the process, so one test uses two displays
 * in sequence.
 */
#include "CLI_Display.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "qm_process.h"
#include "qm_pty.h"

namespace {

using Level = UpdaterDisplayInterface::Level;

// Builds the bar body: `filled` '=' characters, the '>' head, then `blanks` spaces, for example
// bar(34, 34) is 69 characters wide.
std::string bar(int filled, int blanks) {
  return std::string(static_cast<size_t>(filled), '=') + ">" +
         std::string(static_cast<size_t>(blanks), ' ');
}

// What the display writes to wipe a line, both when progress is hidden and when a spinner stops.
const std::string CLEAR = "\r" + std::string(88, ' ') + "\r";

// Runs `draw` with standard output on a terminal; returns what it showed.
std::string onTerminal(const std::function<void(CLI_Display&)>& draw) {
  // The draw runs inside the pty helper; its lambda returns 0 so a crash or early exit shows up as
  // a different exit code.
  qmtest::PtyResult result = qmtest::runOnPty([&] {
    CLI_Display display;
    draw(display);
    return 0;
  });
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_FALSE(result.timedOut);
  return result.terminal;
}

TEST(CLI_Display, ProgressBarLayout) {
  struct Case {
    double fraction;
    const char* label;
    std::string expected;
  };
  // Widths traced: 0.5 of 69 gives 34 '=' and 34 blanks around the head; with "Flash" the bar
  // shrinks to 60, and 0.25 of 60 gives 15 filled.
  const Case cases[] = {
      {0.5, nullptr, "\r[" + bar(34, 34) + "] ( 50% ) "},
      // A full bar is "=" throughout, as wide as every other frame.
      {1.0, nullptr, "\r[" + std::string(69, '=') + "] (100% ) "},
      {0.0, nullptr, "\r[" + bar(0, 68) + "] (  0% ) "},
      // A label takes its length and four characters from the bar.
      {0.25, "Flash", "\r (Flash) [" + bar(15, 44) + "] ( 25% ) "},
      // Fractions outside 0..1 are drawn as an empty or a full bar.
      {1.5, nullptr, "\r[" + std::string(69, '=') + "] (100% ) "},
      {-0.5, nullptr, "\r[" + bar(0, 68) + "] (  0% ) "},
  };
  for (const Case& c : cases) {
    std::string shown = onTerminal([&](CLI_Display& d) { d.update_progress(c.fraction, c.label); });
    EXPECT_EQ(shown, c.expected) << c.fraction;
  }
}

TEST(CLI_Display, EveryFrameOfABarHasTheSameWidth) {
  for (const char* label : {static_cast<const char*>(nullptr), "Flash"}) {
    std::string frames = onTerminal([&](CLI_Display& d) {
      // Fractions from 0.98 upward sit near the 99% to 100% boundary, where a percentage or head
      // that changed width would show.
      for (double f : {0.0, 0.01, 0.5, 0.98, 0.99, 0.999, 1.0}) d.update_progress(f, label);
    });
    // Frames start with a carriage return; compare their lengths.
    std::vector<size_t> widths;
    // Each frame runs from one '\r' to the next or to the end of the output, so its length is its
    // width.
    for (size_t at = frames.find('\r'); at != std::string::npos;) {
      size_t next = frames.find('\r', at + 1);
      widths.push_back((next == std::string::npos ? frames.size() : next) - at);
      at = next;
    }
    ASSERT_EQ(widths.size(), 7u) << frames;
    for (size_t w : widths) EXPECT_EQ(w, widths.front()) << (label ? label : "no label") << "\n" << frames;
  }
}

TEST(CLI_Display, HidingProgressClearsTheLineAndShowingDrawsNothing) {
  EXPECT_EQ(onTerminal([](CLI_Display& d) { d.display_progress(true); }), "");
  EXPECT_EQ(onTerminal([](CLI_Display& d) { d.display_progress(false); }), CLEAR);
}

TEST(CLI_Display, SpinnerCyclesItsFramesAcrossDisplays) {
  std::string shown = onTerminal([](CLI_Display& first) {
    // Five frames grow from one to five dots, each padded and ending in '\r' so the cursor returns
    // to the line start.
    for (int i = 0; i < 5; ++i) first.update_spinner(true, nullptr);
    first.update_spinner(false, nullptr);
    // The position is shared by the process: a new spinner goes on.
    CLI_Display second;
    // The second display starts at four dots and counts down, continuing the sequence where the
    // first display left it.
    for (int i = 0; i < 4; ++i) second.update_spinner(true, "Downloading");
  });
  std::string expected;
  for (const char* frame : {".", "..", "...", "....", "....."})
    expected += std::string("\r ") + frame + "      \r";
  expected += CLEAR;
  for (const char* frame : {"....", "...", "..", "."})
    expected += std::string("\r (Downloading) ") + frame + "      \r";
  EXPECT_EQ(shown, expected);
}

TEST(CLI_Display, MutedDisplayStillDrawsProgress) {
  qmtest::PtyResult result = qmtest::runOnPty([] {
    CLI_Display display;
    display.mute_messages(true);
    display.message(Level::LEVEL_INFO, "hidden info");
    display.message(Level::LEVEL_ERROR, "hidden error");
    display.update_progress(1.0);
    display.mute_messages(false);
    display.message(Level::LEVEL_INFO, "shown %d", 1);
    return 0;
  });
  // Neither muted message appears, and the bar has no newline after it, so "shown 1" follows it on
  // the same line.
  EXPECT_EQ(result.terminal, "\r[" + std::string(69, '=') + "] (100% ) shown 1\n");
  EXPECT_EQ(result.err, "");
}

TEST(CLI_Display, MessagesGoToTheirStreamsAndAreCut) {
  qmtest::PtyResult result = qmtest::runOnPty([] {
    CLI_Display display;
    display.message(Level::LEVEL_INFO, "info %s", "line");
    display.message(Level::LEVEL_ERROR, "error %d", 2);
    display.message(Level::LEVEL_ERROR, "%s", std::string(3000, 'e').c_str());
    return 0;
  });
  EXPECT_EQ(result.terminal, "info line\n");
  // Errors go to standard error, info to the terminal, and a 3000-character message is cut to 2047
  // characters before its newline.
  EXPECT_EQ(result.err, "error 2\n" + std::string(2047, 'e') + "\n");
}

// With standard output redirected to a file nothing but the messages is
// written: no bars, spinner frames or clearing.
TEST(CLI_Display, RedirectedOutputHoldsNoProgress) {
  qmtest::TempDir dir;
  std::string path = dir.file("out.txt");
  // Flushing before and after the swap keeps buffered output on the descriptor it was written for.
  std::fflush(stdout);
  int saved = dup(1);
  int file = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(file, 0);
  // From here descriptor 1 is the file; the saved copy restores the terminal afterwards.
  dup2(file, 1);
  close(file);
  {
    // The scope destroys the display before output is restored, so anything it writes at
    // destruction also lands in the file.
    CLI_Display display;
    display.display_progress(true);
    display.update_progress(0.5);
    display.update_spinner(true, "Downloading");
    display.update_spinner(false, "Downloading");
    display.display_progress(false);
    display.info_message("kept");
  }
  std::fflush(stdout);
  dup2(saved, 1);
  close(saved);
  EXPECT_EQ(qmtest::readFile(path), "kept\n");
}

}  // namespace
