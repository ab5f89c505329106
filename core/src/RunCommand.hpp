// The frame of the two commands: every error that leaves one for the
// top-level handler is recorded as its outcome first.
#pragma once

#include "velkor/Errors.hpp"
#include "velkor/f_Update.hpp"

namespace velkor {

template <typename Body>
void TfUpdate::RunCommand(Body&& body) {
  try {
    body();
  } catch (const Cancelled&) {
    Finish(Outcome::Cancelled);
    throw;
  } catch (const ConvertError&) {
    Finish(Outcome::ConversionError);
    throw;
  } catch (const ReadBeyondEndError&) {
    Finish(Outcome::ReadBeyondEnd);
    throw;
  } catch (...) {
    Finish(Outcome::Error);
    throw;
  }
}

}  // namespace velkor
