#include "apply/run_report.h"

#include <cstdio>

#include "common/messages.h"
#include "crypto/crypto_setup.h"

namespace {

const char* path_of(const TreeEvent& event) { return event.path.c_str(); }

// What a file that failed says; whether those lines named the file.
bool print_file_failure(const TreeEvent& event) {
  const FileResult& file = event.file;
  switch (file.step) {
    case FileResult::Step::done:
      return true;
    case FileResult::Step::open:
      printf("Open file fail %s %s\n", path_of(event), errno_text(file.err).c_str());
      return true;
    case FileResult::Step::examine:
      printf("Unable to stat file: %s\n", path_of(event));
      return true;
    case FileResult::Step::not_regular:
      printf("Skipping %s: not a regular file\n", path_of(event));
      return true;
    case FileResult::Step::read:
      printf("fread fail %s\n", errno_text(file.err).c_str());
      return false;
    case FileResult::Step::write:
      printf("fwrite fail %s\n", errno_text(file.err).c_str());
      return false;
    case FileResult::Step::memory:
      puts("Insufficient memory");
      return false;
    case FileResult::Step::library:
      print_library_errors(file.library_errors);
      return false;
    case FileResult::Step::changed:
      printf("%s changed after the manifest was checked\n", path_of(event));
      return false;
    case FileResult::Step::commit:
      printf("rename fail %s %s\n", path_of(event), errno_text(file.err).c_str());
      return true;
  }
  return true;
}

}  // namespace

void print_library_errors(const std::string& library_errors) {
  fputs(take_configuration_errors().c_str(), stderr);
  fputs(library_errors.c_str(), stderr);
}

void RunReport::event(const TreeEvent& event) {
  const char* outcome = event.failed() ? "failed" : "skipped";
  switch (event.kind) {
    case TreeEvent::Kind::file:
      if (!event.file.ok() && !print_file_failure(event)) printf("Decrypt fail %s\n", path_of(event));
      outcome = event.file.ok() ? "ok" : "failed";
      break;
    case TreeEvent::Kind::not_regular:
      printf("Skipping %s: not a regular file\n", path_of(event));
      break;
    case TreeEvent::Kind::link_outside:
      printf("Skipping %s: link leads outside the package\n", path_of(event));
      break;
    case TreeEvent::Kind::link_nowhere:
    case TreeEvent::Kind::gone:
    case TreeEvent::Kind::unexaminable:
      printf("Unable to stat file: %s\n", path_of(event));
      break;
    case TreeEvent::Kind::unopenable:
      fprintf(stderr, "Can't open %s\n", path_of(event));
      break;
    case TreeEvent::Kind::changed:
      printf("%s changed after the manifest was checked\n", path_of(event));
      break;
  }
  status_.file(event.path, outcome);
}
