// The text measurer: the one Node process of a run that holds the D2 package. It runs
// `/usr/bin/node --liftoff-only` on share/corvane/diagram/driver.mjs of the product folder, with
// an environment of its own (no Node options or module paths inherited), in a new session, and
// speaks JSON lines on its standard streams. Past the deadline, or past the earlier time a request
// is given, it is ended (SIGTERM, then SIGKILL) and every later request fails. The kernel kills it
// when this program ends, however it ends, so it never draws on for nobody; create the measurer on
// the thread that runs the program.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "corvane/diagram/measuring_faces.hpp"
#include "corvane/diagram/render.hpp"
#include "corvane/platform/process.hpp"

namespace corvane::diagram {

// The measurer could not start, or stopped answering.
class MeasurerError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};
// The deadline passed while the measurer worked.
class DeadlinePassed : public std::runtime_error {
  public:
    DeadlinePassed() : std::runtime_error("the deadline passed") {}
};
// A request's own time, earlier than the deadline, passed: the measurer was ended so that what
// was settled before can still be answered in time.
class Abandoned : public MeasurerError {
  public:
    Abandoned() : MeasurerError("the measurer was ended to keep the deadline") {}
};

// What a compile gives of the laid-out diagram and its graph.
struct Summary {
    struct Shape {
        std::string type;
        std::string label;
        std::int64_t fontSize = 0;
        std::optional<Icon> icon;
        // Its size in the diagram's own pixels.
        std::int64_t width = 0;
        std::int64_t height = 0;
    };
    struct Label {
        std::string label;
        std::int64_t fontSize = 0;
    };
    struct Connection {
        Label label;
        std::vector<Label> endLabels;  // the source and destination labels that exist
    };
    struct Configuration {
        std::optional<std::string> engine;
        bool themeID = false;
        bool themeOverrides = false;
    };
    std::int64_t handle = 0;
    std::vector<Shape> shapes;
    std::vector<Connection> connections;
    std::string rootShape;
    std::string rootDirection;
    bool rootGrid = false;
    bool rootFill = false;
    std::optional<Configuration> configuration;
    std::int64_t width = 0;   // the bounding box's width plus twice the padding
    std::int64_t height = 0;  // the same for the height
};

// A compile: the summary, or the compiler's error text.
struct Compiled {
    std::optional<Summary> summary;
    std::string error;
};

struct RenderSettings {
    std::vector<std::pair<std::size_t, std::string>> icons;  // shape index, data URL after "data:"
    std::string rootFill;                                    // empty: unchanged
    bool ownTheme = false;  // the theme the compile settled, else theme 0 with `themeOverrides`
    std::optional<std::string> themeOverrides;  // a JSON object text
};

class TextMeasurer {
  public:
    // Starts Node on the driver and waits for it to be ready. Throws MeasurerError (with why),
    // DeadlinePassed.
    TextMeasurer(const std::filesystem::path& driver, const Deadline& deadline);
    ~TextMeasurer();

    using TimePoint = std::chrono::steady_clock::time_point;

    // Compiles `files` ("index" is the diagram) with `engine` forced when given, its text
    // measured with the faces cut to its characters. A reply not in by `until` (the deadline
    // when none) throws Abandoned (DeadlinePassed at the deadline).
    Compiled compile(const std::vector<std::pair<std::string, std::string>>& files,
                     const std::string& engine, std::optional<TimePoint> until = std::nullopt);
    // The same with the text measured with `faces`.
    Compiled compileWith(const std::vector<std::pair<std::string, std::string>>& files,
                         const std::string& engine, const FaceSet& faces,
                         std::optional<TimePoint> until = std::nullopt);
    MeasuringFaces& faces() { return *faces_; }
    // Renders a compiled diagram: the SVG, or throws MeasurerError with the renderer's error;
    // `until` as for compile.
    std::string renderSvg(std::int64_t handle, const RenderSettings& settings,
                          std::optional<TimePoint> until = std::nullopt);

  private:
    std::string exchange(const std::string& line, std::optional<TimePoint> until);
    // Returns once `descriptor` is ready for `events`; past `until` ends the driver and throws
    // Abandoned, or DeadlinePassed at the deadline.
    void awaitReady(int descriptor, short events, TimePoint until);
    std::string readLine(TimePoint until);

    std::optional<MeasuringFaces> faces_;
    std::optional<process::Child> child_;
    Deadline deadline_;
    std::string buffered_;
};

// The driver of the product folder this program runs from.
std::filesystem::path driverPath();

}  // namespace corvane::diagram
