#pragma once
// Slider paths as the game approximates them: the path's vertices (Bézier, Catmull-Rom, perfect
// circle and linear segments) and the cumulative length at each vertex, adjusted to the slider's
// declared pixel length. Internal to the calculator.

#include <optional>
#include <vector>

#include "mania/beatmap.h"

namespace pylo::mania::detail {

// Working buffers reused across sliders so that computing many paths allocates little. Not for
// use by two threads at once.
struct CurveBuffers {
    std::vector<Pos> path;
    std::vector<double> lengths;
    std::vector<Pos> vertices;
    std::vector<Pos> left, right, midpoints, left_child;
};

// A computed path; borrows the buffers it was computed in.
class Curve {
  public:
    Curve(const std::vector<PathControlPoint>& points, std::optional<double> expected_len,
          CurveBuffers& bufs);

    const std::vector<Pos>& path() const { return bufs_.path; }
    const std::vector<double>& lengths() const { return bufs_.lengths; }

    // The total length.
    double dist() const { return bufs_.lengths.empty() ? 0.0 : bufs_.lengths.back(); }

  private:
    CurveBuffers& bufs_;
};

} // namespace pylo::mania::detail
