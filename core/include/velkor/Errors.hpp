// Errors that leave a command handler and reach the front end's top-level
// error handler, which shows what() with the application title as caption.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace velkor {

// Base of every error a handler may raise.
class LoaderError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Text that does not form an integer: "'%s' is not a valid integer value".
class ConvertError : public LoaderError {
 public:
  explicit ConvertError(std::string_view text);
};

// An error of the firmware file layer while taking its size or reading it.
class FileError : public LoaderError {
 public:
  using LoaderError::LoaderError;
};

// A read of the firmware file that delivered fewer bytes than asked.
class ReadBeyondEndError : public FileError {
 public:
  ReadBeyondEndError();
};

// The operator asked the running command to stop (command line only).
class Cancelled : public LoaderError {
 public:
  explicit Cancelled(bool transferStarted);
  // True when the controller was already in programming: it must be power
  // cycled and updated again.
  bool TransferStarted() const { return transferStarted_; }

 private:
  bool transferStarted_;
};

// Decimal text to integer: leading blanks and one sign allowed, nothing after
// the digits, within 32 bits. Raises ConvertError.
int StrToInt(std::string_view text);
// "$" followed by hexadecimal digits, either case. Raises ConvertError.
int HexStrToInt(std::string_view digits);

}  // namespace velkor
