#include "common/messages.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace {

std::string format_text(const char* format, va_list args) {
  va_list copy;
  va_copy(copy, args);
  char small[256];
  const int needed = vsnprintf(small, sizeof small, format, copy);
  va_end(copy);
  if (needed < 0) return "";
  if (static_cast<size_t>(needed) < sizeof small) return std::string(small, static_cast<size_t>(needed));
  std::string text(static_cast<size_t>(needed) + 1, '\0');
  vsnprintf(text.data(), text.size(), format, args);
  text.resize(static_cast<size_t>(needed));
  return text;
}

std::mutex preface_lock;
std::string preface_text;

}  // namespace

void set_error_preface(std::string text) {
  const std::lock_guard<std::mutex> hold(preface_lock);
  preface_text = std::move(text);
}

void Messages::emit(Kind kind, const std::string& text) {
  if (kind == Kind::preface) {
    std::string taken;
    {
      const std::lock_guard<std::mutex> hold(preface_lock);
      taken.swap(preface_text);
    }
    fputs(taken.c_str(), stderr);
    return;
  }
  fputs(text.c_str(), kind == Kind::err ? stderr : stdout);
}

void Messages::put(bool to_stderr, const std::string& text) {
  const Kind kind = to_stderr ? Kind::err : Kind::out;
  if (held_) {
    lines_.emplace_back(kind, text);
  } else {
    emit(kind, text);
  }
}

void Messages::preface() {
  if (held_) {
    lines_.emplace_back(Kind::preface, std::string());
  } else {
    emit(Kind::preface, std::string());
  }
}

void Messages::out(const char* format, ...) {
  va_list args;
  va_start(args, format);
  put(false, format_text(format, args));
  va_end(args);
}

void Messages::err(const char* format, ...) {
  va_list args;
  va_start(args, format);
  put(true, format_text(format, args));
  va_end(args);
}

void Messages::take(Messages& other) {
  for (auto& [kind, text] : other.lines_) {
    if (held_) {
      lines_.emplace_back(kind, std::move(text));
    } else {
      emit(kind, text);
    }
  }
  other.lines_.clear();
}

void Messages::flush() {
  for (const auto& [kind, text] : lines_) emit(kind, text);
  lines_.clear();
}

std::string errno_text(int err) { return "(" + std::to_string(err) + ":" + strerror(err) + ")"; }

Messages& direct_messages() {
  static Messages direct(false);
  return direct;
}
