#pragma once

// Where the messages of a piece of work go: straight to standard output and standard error, or held
// (by a worker thread) and printed later, when every message of the work handed out before it has been,
// so that a run prints in the same order whatever the number of threads.

#include <string>
#include <utility>
#include <vector>

class Messages {
 public:
  explicit Messages(bool held = false) : held_(held) {}
  Messages(Messages&&) = default;
  Messages& operator=(Messages&&) = default;

  // A line (or more) on standard output, printf-style.
  void out(const char* format, ...) __attribute__((format(printf, 2, 3)));
  // The same on standard error.
  void err(const char* format, ...) __attribute__((format(printf, 2, 3)));
  // Text as it is, on standard output or standard error.
  void put(bool to_stderr, const std::string& text);

  // Marks the place of the one-time preface (set_error_preface): it comes out here if no line marked
  // before this one, in printing order, took it.
  void preface();

  // Prints what is held, in the order it came, and forgets it. Nothing for a direct sink.
  void flush();

  // Moves what `other` holds to here, in its order (printed at once by a direct sink).
  void take(Messages& other);

 private:
  enum class Kind { out, err, preface };
  void emit(Kind kind, const std::string& text);
  bool held_;
  std::vector<std::pair<Kind, std::string>> lines_;
};

// Text for standard error that comes out once, at the first place marked with preface() in the order
// of printing (the crypto library's configuration errors ahead of the first decryption failure).
void set_error_preface(std::string text);

// "(<errno>:<its text>)", the way every message that names an error shows it.
std::string errno_text(int err);

// The sink that prints at once: for the main thread's own messages and the single-threaded run.
Messages& direct_messages();
