// SPDX-License-Identifier: MIT
#include "apply/run_report.h"

#include <cerrno>
#include <cstdio>

#include "common/messages.h"
#include "crypto/crypto_setup.h"
#include "crypto/key_id.h"

namespace {

// The pointer belongs to the event's string and is good only as long as the event is.
const char* path_of(const TreeEvent& event) { return event.path.c_str(); }

// What a file that failed says; whether those lines named the file.
bool print_file_failure(const TreeEvent& event) {
  // The result decides whether event() adds "Decrypt fail <path>": false asks for it. The switch
  // has no default, so a new step needs a case here and in reason_of().
  const FileResult& file = event.file;
  switch (file.step) {
    case FileResult::Step::done:
      return true;
    case FileResult::Step::open:
      puts(open_failed_text(event.path, file.err).c_str());
      return true;
    case FileResult::Step::examine:
      printf("Unable to stat file: %s\n", path_of(event));
      return true;
    case FileResult::Step::not_regular:
      printf("Skipping %s: not a regular file\n", path_of(event));
      return true;
    // A read error has only the errno to show, so false lets event() name the file on the next
    // line.
    case FileResult::Step::read:
      puts(read_failed_text(file.err).c_str());
      return false;
    case FileResult::Step::write:
      puts(write_failed_text(file.err).c_str());
      return false;
    case FileResult::Step::memory:
      puts(insufficient_memory_text);
      return false;
    // These lines go to standard error, while the "Decrypt fail" line that follows goes to
    // standard output.
    case FileResult::Step::library:
      print_library_errors(file.library_errors);
      return false;
    case FileResult::Step::changed:
      printf("%s changed after the manifest was checked\n", path_of(event));
      return false;
    case FileResult::Step::commit:
      puts(rename_failed_text(event.path, file.err).c_str());
      return true;
    case FileResult::Step::moved:
      printf("%s was moved or replaced while it was decrypted\n", path_of(event));
      return false;
    case FileResult::Step::neither:
      printf("%s holds neither its ciphertext nor the plaintext an interrupted install recorded\n", path_of(event));
      return false;
    case FileResult::Step::record:
      puts(write_failed_text(file.err).c_str());
      return false;
    case FileResult::Step::too_large:
      printf("%s is larger than the room left on its file system\n", path_of(event));
      return false;
    case FileResult::Step::outside_link:
      printf("%s has a name outside the package; it is not written\n", path_of(event));
      return false;
  }
  // Reached only by a step without a case above; event() then prints no "Decrypt fail" line for
  // it.
  return true;
}

// Why a file is decrypted where it is.
std::string in_place_reason(const TreeEvent& event) {
  switch (event.why) {
    case DeferredFile::Why::no_room:
      // An event without an errno (0) is reported as ENOSPC, so the text never describes error 0.
      return "no room for a copy " + errno_text(event.err != 0 ? event.err : ENOSPC);
    case DeferredFile::Why::not_writable:
      return "its directory may not be written by this user";
    case DeferredFile::Why::other_file_system:
      return "it is on another file system than the package";
    case DeferredFile::Why::resume_in_place:
      return "an interrupted install began it so";
  }
  return "";
}

// The reason word of a file's failure on the status line.
const char* reason_of(const FileResult& file) {
  // A used-up quota counts as a full disk. Opening, writing, recording and renaming all turn
  // either errno into "space".
  const bool no_space = file.err == ENOSPC || file.err == EDQUOT;
  switch (file.step) {
    case FileResult::Step::done:
      // With a null reason the status line ends after the outcome.
      return nullptr;
    case FileResult::Step::open:
      return no_space ? "space" : "open";
    case FileResult::Step::examine:
      return "examine";
    case FileResult::Step::not_regular:
      return "type";
    case FileResult::Step::read:
      return "read";
    case FileResult::Step::write:
    case FileResult::Step::record:
      // Space is tested first, then EFBIG. A write past the file-size limit gets that far as an
      // errno because run_signals.cpp has SIGXFSZ ignored; otherwise the signal's default action
      // would end the process.
      return no_space ? "space" : file.err == EFBIG ? "limit" : "write";
    case FileResult::Step::memory:
      return "memory";
    // Size 0 is tested on its own because 0 is a multiple of the block size and would come out as
    // "padding". With 16-byte blocks, 40 bytes give "length" and 48 give "padding".
    case FileResult::Step::library:
      // A whole number of blocks that does not decrypt: the padding (or the key) is wrong.
      return file.size == 0 || file.size % static_cast<off_t>(cipher_block_size) != 0 ? "length" : "padding";
    case FileResult::Step::changed:
      return "changed";
    case FileResult::Step::moved:
      return "moved";
    case FileResult::Step::neither:
      return "record";
    case FileResult::Step::commit:
      return no_space ? "space" : "rename";
    // Shares its word with a full disk; only the printed message tells the two apart.
    case FileResult::Step::too_large:
      return "space";
    case FileResult::Step::outside_link:
      return "outside";
  }
  return nullptr;
}

// The reason word of an entry that is not a file decrypted.
const char* reason_of(TreeEvent::Kind kind) {
  switch (kind) {
    case TreeEvent::Kind::not_regular:
      return "type";
    case TreeEvent::Kind::link_outside:
      return "outside";
    case TreeEvent::Kind::link_nowhere:
      return "nowhere";
    case TreeEvent::Kind::gone:
      return "gone";
    case TreeEvent::Kind::unexaminable:
      return "examine";
    case TreeEvent::Kind::unopenable:
      return "open";
    case TreeEvent::Kind::changed:
      return "changed";
    case TreeEvent::Kind::empty:
      return "empty";
    // Neither kind gets its word here: a file's comes from the overload taking a FileResult, and
    // event() returns before it writes a status line for in_place.
    case TreeEvent::Kind::file:
    case TreeEvent::Kind::in_place:
      break;
  }
  return nullptr;
}

}  // namespace

// fputs adds no newline, so the text has to bring its own line ends.
void print_library_errors(const std::string& library_errors) {
  fputs(library_error_lines(library_errors).c_str(), stderr);
}

// The key id is added here, so the caller passes only the counts. This must come before
// work_done(), which StatusLine drops while its total is still 0.
void RunReport::totals(long long files, long long bytes, bool is_signed, int passes) {
  status_.start(files, bytes, is_signed, process_key_id(), passes);
}

void RunReport::progress(const std::string& path, long long done, long long total) {
  status_.progress(path, done, total);
}

// Takes no lock of its own: StatusLine's mutex orders calls from several threads.
void RunReport::work_done(long long bytes) { status_.work_done(bytes); }

void RunReport::event(const TreeEvent& event) {
  // This first choice serves the kinds that are not files; the file case below replaces it, since
  // a decrypted file would otherwise read "skipped".
  const char* outcome = event.failed() ? "failed" : "skipped";
  const char* reason = event.kind == TreeEvent::Kind::file ? reason_of(event.file) : reason_of(event.kind);
  switch (event.kind) {
    case TreeEvent::Kind::file:
      // The order of the tests matters: a good file prints nothing, and a failed one gets the
      // second line only if print_file_failure() returned false. A read error prints "fread fail
      // (...)", then "Decrypt fail <path>", and the status line says "failed read".
      if (!event.file.ok() && !print_file_failure(event)) printf("Decrypt fail %s\n", path_of(event));
      outcome = event.file.ok() ? "ok" : "failed";
      break;
    case TreeEvent::Kind::not_regular:
      printf("Skipping %s: not a regular file\n", path_of(event));
      break;
    case TreeEvent::Kind::link_outside:
      printf("Skipping %s: link leads outside the package\n", path_of(event));
      break;
    // One message serves all three; the status line keeps them apart as "nowhere", "gone" and
    // "examine".
    case TreeEvent::Kind::link_nowhere:
    case TreeEvent::Kind::gone:
    case TreeEvent::Kind::unexaminable:
      printf("Unable to stat file: %s\n", path_of(event));
      break;
    case TreeEvent::Kind::unopenable:
      fprintf(stderr, "Can't open %s\n", path_of(event));
      fprintf(stderr, "%s: a directory that cannot be opened %s\n", path_of(event), errno_text(event.err).c_str());
      break;
    case TreeEvent::Kind::changed:
      printf("%s changed after the manifest was checked\n", path_of(event));
      break;
    case TreeEvent::Kind::empty:
      print_library_errors(event.file.library_errors);
      break;
    // Tells how the file is being decrypted, not how it ended, so it returns without a status
    // line. Both formats take the same two arguments, path and reason, in that order.
    case TreeEvent::Kind::in_place:
      printf(event.into_new_file ? "Decrypting %s into a new file as its ciphertext is freed: %s\n"
                                 : "Decrypting %s where it is: %s\n",
             path_of(event), in_place_reason(event).c_str());
      return;
  }
  // Comes after the messages, so an entry's printed lines are issued before its status line.
  status_.file(event.path, outcome, reason);
}
