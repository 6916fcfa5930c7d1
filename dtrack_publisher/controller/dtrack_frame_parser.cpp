/*
 * Turns one DTrack ASCII datagram into a DTrackFrame. The first line must be "fr" with a frame
 * counter, and each later line goes by its first word to a reader for that record type; unknown
 * words are skipped. LineReader walks one line as tokens and bracketed blocks, and any layout
 * error, out-of-range value or count mismatch throws ParseFailure. ParseDTrackDatagram turns that
 * into false and an empty frame. DatagramParser keeps a bit set so that no known line type comes
 * twice, and adds untracked bodies for a "6dcal" count once all lines are read.
 */
#include "dtrack_publisher/controller/dtrack_frame_parser.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

namespace nuvesta::distributed::dtrack_publisher {
namespace {

constexpr std::int64_t kInt32Min = std::numeric_limits<std::int32_t>::min();
constexpr std::int64_t kInt32Max = std::numeric_limits<std::int32_t>::max();
constexpr std::int64_t kUint32Max = std::numeric_limits<std::uint32_t>::max();
// A flystick or tool sends its buttons as unsigned words of 32 bits each.
constexpr std::int64_t kButtonsPerWord = 32;

// Thrown from any depth and caught only in ParseDTrackDatagram, so the readers need no error
// returns.
struct ParseFailure {};

// Reads the numbers and [blocks] of one line; any departure from the expected layout is a ParseFailure.
class LineReader {
 public:
  explicit LineReader(std::string_view text) : rest_(text) {}

  bool AtEnd() {
    SkipSpaces();
    return rest_.empty();
  }
  bool NextIsBlock() {
    SkipSpaces();
    return !rest_.empty() && rest_.front() == '[';
  }
  bool NextClosesBlock() {
    SkipSpaces();
    return !rest_.empty() && rest_.front() == ']';
  }
  void OpenBlock() { Expect('['); }
  void CloseBlock() { Expect(']'); }
  void ExpectEnd() {
    if (!AtEnd()) {
      throw ParseFailure{};
    }
  }

  // from_chars takes no leading '+' or space, and reports a value beyond int64 as an error. The
  // end check rejects tokens such as "12x".
  std::int64_t Integer(std::int64_t min, std::int64_t max) {
    const std::string_view token = Token();
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(token.data(), token.data() + token.size(), value);
    if (error != std::errc{} || end != token.data() + token.size() || value < min || value > max) {
      throw ParseFailure{};
    }
    return value;
  }
  // An id may be negative; only int32 range is checked.
  std::int32_t Id() { return static_cast<std::int32_t>(Integer(kInt32Min, kInt32Max)); }
  std::int64_t Count() { return Integer(0, std::numeric_limits<std::int64_t>::max()); }

  double Number() {
    const std::string_view token = Token();
    double value = 0.0;
    const auto [end, error] = std::from_chars(token.data(), token.data() + token.size(), value);
    // from_chars accepts "inf" and "nan", so isfinite keeps them out of the frame.
    if (error != std::errc{} || end != token.data() + token.size() || !std::isfinite(value)) {
      throw ParseFailure{};
    }
    return value;
  }

  template <std::size_t N>
  void NumberBlock(std::array<double, N>& values) {
    OpenBlock();
    for (double& value : values) {
      value = Number();
    }
    CloseBlock();
  }

  // A position block that also carries the three orientation angles, which the rotation matrix makes redundant.
  void LocationWithAnglesBlock(DTrackLocation& location) {
    OpenBlock();
    for (double& value : location) {
      value = Number();
    }
    // The angles must still parse as numbers, but their values are dropped.
    for (int angle = 0; angle < 3; ++angle) {
      Number();
    }
    CloseBlock();
  }

 private:
  static bool IsSpace(char c) { return c == ' ' || c == '\t'; }

  void SkipSpaces() {
    while (!rest_.empty() && IsSpace(rest_.front())) {
      rest_.remove_prefix(1);
    }
  }
  void Expect(char c) {
    SkipSpaces();
    if (rest_.empty() || rest_.front() != c) {
      throw ParseFailure{};
    }
    rest_.remove_prefix(1);
  }
  std::string_view Token() {
    SkipSpaces();
    std::size_t length = 0;
    // A token stops at a bracket as well as at a space, so "[3 0.9]" reads as '[', "3", "0.9", ']'
    // with no spaces needed.
    while (length < rest_.size() && !IsSpace(rest_[length]) && rest_[length] != '[' && rest_[length] != ']') {
      ++length;
    }
    // An empty token means the line ended or a bracket came where a number was expected.
    if (length == 0) {
      throw ParseFailure{};
    }
    const std::string_view token = rest_.substr(0, length);
    rest_.remove_prefix(length);
    return token;
  }

  std::string_view rest_;
};

// Calls readOne for every record block group that follows, then checks the count the line declared. An id that
// comes twice gives two records, in the order sent.
template <typename Record, typename ReadOne>
void ReadRecords(LineReader& reader, std::int64_t declared, std::vector<Record>& records, ReadOne readOne) {
  std::int64_t parsed = 0;
  // Blocks are consumed until something other than '[' comes; the readOne callback must use up all
  // of a record's blocks, or the next loop step reads the wrong ones.
  while (reader.NextIsBlock()) {
    readOne(records.emplace_back());
    ++parsed;
  }
  // Text after the last record fails the line, as does a record count different from the declared
  // one.
  reader.ExpectEnd();
  if (parsed != declared) {
    throw ParseFailure{};
  }
}

template <std::size_t N>
void ReadButtonWords(LineReader& reader, std::int64_t buttonCount, std::array<std::int32_t, N>& buttons) {
  // Rounds up: 1 to 32 buttons take one word, 33 take two, and 0 take none.
  const std::int64_t words = (buttonCount + kButtonsPerWord - 1) / kButtonsPerWord;
  for (std::int64_t word = 0; word < words; ++word) {
    const auto bits = static_cast<std::uint32_t>(reader.Integer(0, kUint32Max));
    for (std::int64_t bit = 0; bit < kButtonsPerWord; ++bit) {
      const std::int64_t button = word * kButtonsPerWord + bit;
      if (button < buttonCount) {
        // Bits past buttonCount in the last word are ignored. buttonCount is bounded by the
        // array's limit when it is read, so the index stays in range.
        buttons[static_cast<std::size_t>(button)] = static_cast<std::int32_t>((bits >> bit) & 1U);
      }
    }
  }
}

// 6d <count> [id qu][sx sy sz eta theta phi][b0 .. b8] ...
void ReadBodies(LineReader& reader, std::vector<DTrackBody>& bodies) {
  const std::int64_t declared = reader.Count();
  ReadRecords(reader, declared, bodies, [&](DTrackBody& body) {
    reader.OpenBlock();
    body.id = reader.Id();
    body.quality = reader.Number();
    reader.CloseBlock();
    reader.LocationWithAnglesBlock(body.location);
    reader.NumberBlock(body.rotation);
  });
}

// 6df2 <defined> <count> [id qu nbt nct][sx sy sz][b0 .. b8][bt.. ct..] ...; one button word per 32 buttons.
void ReadFlysticks(LineReader& reader, std::vector<DTrackFlystick>& flysticks) {
  // The count of defined flysticks is parsed and range-checked, then dropped; only the count of
  // records sent is checked.
  reader.Count();
  const std::int64_t declared = reader.Count();
  ReadRecords(reader, declared, flysticks, [&](DTrackFlystick& flystick) {
    reader.OpenBlock();
    flystick.id = reader.Id();
    flystick.quality = reader.Number();
    flystick.buttonCount = static_cast<std::int32_t>(reader.Integer(0, kDTrackMaxFlystickButtons));
    flystick.joystickCount = static_cast<std::int32_t>(reader.Integer(0, kDTrackMaxFlystickJoysticks));
    reader.CloseBlock();
    reader.NumberBlock(flystick.location);
    reader.NumberBlock(flystick.rotation);
    reader.OpenBlock();
    ReadButtonWords(reader, flystick.buttonCount, flystick.buttons);
    for (std::int32_t joystick = 0; joystick < flystick.joystickCount; ++joystick) {
      // joystickCount is bounded by kDTrackMaxFlystickJoysticks when read, which keeps this index
      // inside the array.
      flystick.joysticks[static_cast<std::size_t>(joystick)] = reader.Number();
    }
    reader.CloseBlock();
  });
}

// 6dmt2 <calibrated> <count> [id qu nbt rd][sx sy sz][b0 .. b8][bt..][s11 s12 s13 s22 s23 s33] ...
void ReadMeasurementTools(LineReader& reader, std::vector<DTrackMeasurementTool>& tools) {
  reader.Count();
  const std::int64_t declared = reader.Count();
  ReadRecords(reader, declared, tools, [&](DTrackMeasurementTool& tool) {
    reader.OpenBlock();
    tool.id = reader.Id();
    tool.quality = reader.Number();
    tool.buttonCount = static_cast<std::int32_t>(reader.Integer(0, kDTrackMaxMeasurementToolButtons));
    tool.tipRadius = reader.Number();
    reader.CloseBlock();
    reader.NumberBlock(tool.location);
    reader.NumberBlock(tool.rotation);
    reader.OpenBlock();
    // A tool that declares no buttons may still send one word. An empty block is accepted, and
    // otherwise exactly one word is read for it.
    if (tool.buttonCount > 0 || !reader.NextClosesBlock()) {
      ReadButtonWords(reader, std::max<std::int64_t>(tool.buttonCount, 1), tool.buttons);
    }
    reader.CloseBlock();
    // The six covariance values must parse, but the frame does not keep them.
    std::array<double, 6> covariance{};
    reader.NumberBlock(covariance);
  });
}

// 6dmt <count> [id qu bt][sx sy sz][b0 .. b8] ...: the older tool format, whose button field is unused.
void ReadOldMeasurementTools(LineReader& reader, std::vector<DTrackMeasurementTool>& tools) {
  const std::int64_t declared = reader.Count();
  ReadRecords(reader, declared, tools, [&](DTrackMeasurementTool& tool) {
    reader.OpenBlock();
    tool.id = reader.Id();
    tool.quality = reader.Number();
    // The button field must be an unsigned 32-bit number, but its value is not stored.
    reader.Integer(0, kUint32Max);
    reader.CloseBlock();
    reader.NumberBlock(tool.location);
    reader.NumberBlock(tool.rotation);
  });
}

// 6dmtr <defined> <count> [id qu][sx sy sz][b0 .. b8] ...
void ReadMeasurementRefs(LineReader& reader, std::vector<DTrackMeasurementRef>& refs) {
  reader.Count();
  const std::int64_t declared = reader.Count();
  ReadRecords(reader, declared, refs, [&](DTrackMeasurementRef& ref) {
    reader.OpenBlock();
    ref.id = reader.Id();
    ref.quality = reader.Number();
    reader.CloseBlock();
    reader.NumberBlock(ref.location);
    reader.NumberBlock(ref.rotation);
  });
}

// 6di <count> [id st er][sx sy sz][b0 .. b8] ...
void ReadInertialBodies(LineReader& reader, std::vector<DTrackInertialBody>& bodies) {
  const std::int64_t declared = reader.Count();
  ReadRecords(reader, declared, bodies, [&](DTrackInertialBody& body) {
    reader.OpenBlock();
    body.id = reader.Id();
    body.state = static_cast<std::int32_t>(reader.Integer(kInt32Min, kInt32Max));
    body.driftError = reader.Number();
    reader.CloseBlock();
    reader.NumberBlock(body.location);
    reader.NumberBlock(body.rotation);
  });
}

// The bodies that "6dcal" counts (ids 0 .. count-1) and "6d" left out, as untracked records, all sorted by id.
void AddUntrackedCalibratedBodies(std::int64_t calibrated, std::vector<DTrackBody>& bodies) {
  // calibrated is at most kDTrackMaxCalibratedBodies, which bounds this allocation.
  std::vector<bool> listed(static_cast<std::size_t>(calibrated), false);
  for (const DTrackBody& body : bodies) {
    // Ids outside 0 to calibrated-1 are kept but mark nothing.
    if (body.id >= 0 && body.id < calibrated) {
      listed[static_cast<std::size_t>(body.id)] = true;
    }
  }
  for (std::int64_t id = 0; id < calibrated; ++id) {
    if (!listed[static_cast<std::size_t>(id)]) {
      // Quality -1 marks a calibrated body that this frame did not track.
      bodies.push_back(DTrackBody{static_cast<std::int32_t>(id), -1.0, {}, {}});
    }
  }
  // Stable, so two records with the same id keep the order in which they were sent.
  std::stable_sort(bodies.begin(), bodies.end(),
                   [](const DTrackBody& a, const DTrackBody& b) { return a.id < b.id; });
}

// One bit per known line type, collected in seen_ to reject a second line of the same type.
enum LineKind : unsigned {
  kTimestamp = 1U << 0,
  kCalibration = 1U << 1,
  kBodies = 1U << 2,
  kFlysticks = 1U << 3,
  kTools = 1U << 4,
  kOldTools = 1U << 5,
  kRefs = 1U << 6,
  kInertial = 1U << 7,
};

std::string_view NextLine(std::string_view& rest) {
  // Ends a line at CR or LF, so LF, CRLF and bare CR all work. The loop below eats every following
  // CR and LF, so blank lines never reach the parser.
  const std::size_t end = rest.find_first_of("\r\n");
  const std::string_view line = rest.substr(0, end);
  rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
  while (!rest.empty() && (rest.front() == '\r' || rest.front() == '\n')) {
    rest.remove_prefix(1);
  }
  return line;
}

std::string_view Identifier(std::string_view& line) {
  // A line that starts with a space or tab gets an empty identifier, which matches no type and is
  // skipped.
  const std::size_t end = line.find_first_of(" \t");
  const std::string_view identifier = line.substr(0, end);
  line.remove_prefix(end == std::string_view::npos ? line.size() : end);
  return identifier;
}

class DatagramParser {
 public:
  explicit DatagramParser(DTrackFrame& frame) : frame_(frame) {}

  void Parse(std::string_view datagram) {
    std::string_view line = NextLine(datagram);
    if (Identifier(line) != "fr") {
      throw ParseFailure{};
    }
    LineReader counter(line);
    // Values above UINT32_MAX throw, so the cast does not wrap.
    frame_.frameCounter = static_cast<std::uint32_t>(counter.Integer(0, kUint32Max));
    counter.ExpectEnd();
    while (!datagram.empty()) {
      line = NextLine(datagram);
      const std::string_view identifier = Identifier(line);
      LineReader reader(line);
      ReadLine(identifier, reader);
    }
    // Applied after every line is read, so "6dcal" may come before or after "6d".
    if (calibratedBodies_) {
      AddUntrackedCalibratedBodies(*calibratedBodies_, frame_.bodies);
    }
  }

 private:
  void ReadLine(std::string_view identifier, LineReader& reader) {
    // An unknown identifier matches no branch, and its line is skipped without being checked.
    if (identifier == "ts") {
      Once(kTimestamp);
      frame_.timestamp = reader.Number();
      reader.ExpectEnd();
    } else if (identifier == "6dcal") {
      Once(kCalibration);
      calibratedBodies_ = reader.Integer(0, kDTrackMaxCalibratedBodies);
      reader.ExpectEnd();
    } else if (identifier == "6d") {
      Once(kBodies);
      ReadBodies(reader, frame_.bodies);
    } else if (identifier == "6df2") {
      Once(kFlysticks);
      ReadFlysticks(reader, frame_.flysticks);
    } else if (identifier == "6dmt2") {
      Once(kTools);
      frame_.measurementTools.clear();  // the newer format wins over an earlier "6dmt" line
      ReadMeasurementTools(reader, frame_.measurementTools);
    } else if (identifier == "6dmt") {
      Once(kOldTools);
      // Both line types count as seen separately, so one "6dmt" and one "6dmt2" may come in either
      // order. Whichever comes second, the "6dmt2" tools are the ones kept.
      const std::size_t kept = frame_.measurementTools.size();
      ReadOldMeasurementTools(reader, frame_.measurementTools);
      if ((seen_ & kTools) != 0) {
        frame_.measurementTools.resize(kept);  // checked, but the "6dmt2" line already gave the tools
      }
    } else if (identifier == "6dmtr") {
      Once(kRefs);
      ReadMeasurementRefs(reader, frame_.measurementRefs);
    } else if (identifier == "6di") {
      Once(kInertial);
      ReadInertialBodies(reader, frame_.inertialBodies);
    }
  }

  void Once(LineKind kind) {
    if ((seen_ & kind) != 0) {
      throw ParseFailure{};
    }
    seen_ |= kind;
  }

  DTrackFrame& frame_;
  unsigned seen_ = 0;
  std::optional<std::int64_t> calibratedBodies_;
};

}  // namespace

void DTrackFrame::Clear() {
  frameCounter = 0;
  timestamp.reset();
  bodies.clear();
  flysticks.clear();
  measurementTools.clear();
  measurementRefs.clear();
  inertialBodies.clear();
}

bool ParseDTrackDatagram(std::string_view datagram, DTrackFrame& frame) {
  // Cleared first, so no data from an earlier frame is left in the result.
  frame.Clear();
  try {
    DatagramParser(frame).Parse(datagram);
    return true;
  } catch (const ParseFailure&) {
    // Cleared again so a failed parse never leaves a partly filled frame.
    frame.Clear();
    return false;
  }
}

// The formulas read r as r[3*column + row]. Each branch divides by the largest of w, x, y and z,
// so s stays well above zero for a rotation matrix. Example: the identity has trace 3, giving s =
// 2, w = 1, k = 0.25 and x = y = z = 0.
DTrackQuaternion RotationToQuaternion(const DTrackRotation& r) {
  DTrackQuaternion q;
  const double trace = r[0] + r[4] + r[8];
  if (trace > 0.0) {
    const double s = std::sqrt(trace + 1.0);
    const double k = 0.5 / s;
    q.w = s / 2.0;
    q.x = (r[5] - r[7]) * k;
    q.y = (r[6] - r[2]) * k;
    q.z = (r[1] - r[3]) * k;
  } else if (r[0] > r[4] && r[0] > r[8]) {
    const double s = std::sqrt(1.0 + r[0] - r[4] - r[8]);
    const double k = 0.5 / s;
    q.x = s / 2.0;
    q.y = (r[1] + r[3]) * k;
    q.z = (r[2] + r[6]) * k;
    q.w = (r[5] - r[7]) * k;
  } else if (r[4] > r[8]) {
    const double s = std::sqrt(1.0 + r[4] - r[0] - r[8]);
    const double k = 0.5 / s;
    q.y = s / 2.0;
    q.x = (r[1] + r[3]) * k;
    q.z = (r[5] + r[7]) * k;
    q.w = (r[6] - r[2]) * k;
  } else {
    const double s = std::sqrt(1.0 + r[8] - r[0] - r[4]);
    const double k = 0.5 / s;
    q.z = s / 2.0;
    q.x = (r[2] + r[6]) * k;
    q.y = (r[5] + r[7]) * k;
    q.w = (r[1] - r[3]) * k;
  }
  return q;
}

}  // namespace nuvesta::distributed::dtrack_publisher
