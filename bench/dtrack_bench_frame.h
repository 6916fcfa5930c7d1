#pragma once

#include <string>

namespace nuvesta::distributed::bench {

// One DTrack datagram of 20 bodies and 4 Flysticks with 8 buttons and 2 joystick values (64 envelopes a frame),
// plus the given number of measurement tools with 2 buttons.
inline std::string DTrackBenchDatagram(int measurementTools) {
  const std::string pose = "[1234.567 -987.654 1500.000]";
  const std::string rotation =
      "[0.940508 0.339238 0.019025 -0.333599 0.932599 -0.137735 -0.064467 0.123194 0.990286]";
  std::string text = "fr 123456\r\nts 39596.024831\r\n6dcal 20\r\n6d 20";
  for (int id = 0; id < 20; ++id) {
    text += " [" + std::to_string(id) + " 1.000][1234.567 -987.654 1500.000 -160.4704 -3.6963 -7.0913]" + rotation;
  }
  text += "\r\n6df2 4 4";
  for (int id = 0; id < 4; ++id) {
    text += " [" + std::to_string(id) + " 1.000 8 2]" + pose + rotation + "[165 0.250000 -0.750000]";
  }
  if (measurementTools > 0) {
    const std::string count = std::to_string(measurementTools);
    text += "\r\n6dmt2 " + count + " " + count;
    for (int id = 0; id < measurementTools; ++id) {
      text += " [" + std::to_string(id) + " 1.000 2 2.000]" + pose + rotation + "[1][0 0 0 0 0 0]";
    }
  }
  return text + "\r\n";
}

}  // namespace nuvesta::distributed::bench
