// The ideal time of a whole update: the same command against the same
// controller model as velkor-sim --wire-paced, on the simulated line's
// virtual clock. Every write lasts exactly its wire time, every pause and
// every wait that runs out its length, the controller answers after its
// usual turnaround, and nothing else takes any time. `velkor_ideal_update
// CODE IMAGE` prints the seconds; velkor_wire_bench divides by it.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "RecordingSurface.hpp"
#include "velkor/ControllerModel.hpp"
#include "velkor/SimLine.hpp"
#include "velkor/f_Update.hpp"

int main(int argc, char** argv) {
  using namespace velkor;
  if (argc != 3) {
    std::fprintf(stderr, "usage: velkor_ideal_update CODE IMAGE\n");
    return 2;
  }
  sim::ResetLine();
  sim::ModelConfig config;
  config.controllerCode = std::atoi(argv[1]);
  config.wirePaced = true;
  sim::ControllerModel model(config);
  sim::AttachController(4, model);
  testing::RecordingSurface surface;
  surface.autoDetect = false;
  surface.portText = "COM4";
  surface.fileName = argv[2];
  TCOMPort port;
  port.BaudRate = 9600;
  TDeviceProfile profile;
  TfUpdate loader(surface, port, profile);
  loader.btPGMLoadClick();
  if (loader.LastOutcome() != Outcome::Updated) {
    std::fprintf(stderr, "velkor_ideal_update: the update failed\n");
    return 1;
  }
  std::printf("%.6f\n", static_cast<double>(sim::NowUs()) / 1e6);
  return 0;
}
