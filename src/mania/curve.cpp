/*
 * Turns slider control points into a polyline and a matching list of cumulative distances, both
 * held in the shared CurveBuffers. The constructor first flattens the points: they are cut into
 * segments, and each segment appends its samples to the path according to its spline type. It then
 * measures that path and, when an expected length is given, trims or stretches the end to match.
 * The second step reads what the first wrote, so their order matters. Both outputs are cleared at
 * the start, while the scratch arrays for Bézier subdivision keep their size between curves.
 */
#include "mania/curve.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

namespace pylo::mania::detail {

namespace {

constexpr float kBezierTolerance = 0.25f;
constexpr std::size_t kCatmullDetail = 50;
constexpr float kCircularArcTolerance = 0.1f;

Pos operator+(Pos a, Pos b) {
    return {a.x + b.x, a.y + b.y};
}
Pos operator-(Pos a, Pos b) {
    return {a.x - b.x, a.y - b.y};
}
Pos operator*(Pos a, float s) {
    return {a.x * s, a.y * s};
}
Pos operator/(Pos a, float s) {
    return {a.x / s, a.y / s};
}
float dot(Pos a, Pos b) {
    return a.x * b.x + a.y * b.y;
}
float length_squared(Pos a) {
    return dot(a, a);
}
// The square root is taken in double precision, as the reference does.
float length(Pos a) {
    return static_cast<float>(std::sqrt(static_cast<double>(a.x * a.x + a.y * a.y)));
}
// Divides by the length, so the vector must not be zero: the result would be NaN.
Pos normalize(Pos a) {
    float scale = 1.0f / length(a);
    return {a.x * scale, a.y * scale};
}

void approximate_linear(std::vector<Pos>& path, const Pos* points, std::size_t n) {
    path.insert(path.end(), points, points + n);
}

// Samples the Catmull-Rom piece that runs from v2 (t = 0) to v3 (t = 1); v1 and v4 just shape the
// tangents.
void catmull_subpath(std::vector<Pos>& path, Pos v1, Pos v2, Pos v3, Pos v4) {
    float x1 = 2.0f * v2.x;
    float x2 = -v1.x + v3.x;
    float x3 = 2.0f * v1.x - 5.0f * v2.x + 4.0f * v3.x - v4.x;
    float x4 = -v1.x + 3.0f * (v2.x - v3.x) + v4.x;

    float y1 = 2.0f * v2.y;
    float y2 = -v1.y + v3.y;
    float y3 = 2.0f * v1.y - 5.0f * v2.y + 4.0f * v3.y - v4.y;
    float y4 = -v1.y + 3.0f * (v2.y - v3.y) + v4.y;

    const auto detail = static_cast<float>(kCatmullDetail);
    auto at = [&](float t1) {
        float t2 = t1 * t1;
        float t3 = t2 * t1;
        return Pos{0.5f * (x1 + x2 * t1 + x3 * t2 + x4 * t3), 0.5f * (y1 + y2 * t1 + y3 * t2 + y4 * t3)};
    };
    // Each step emits both its ends, so neighbouring steps repeat a point. calculate_path removes
    // these duplicates later.
    for (std::size_t c = 0; c < kCatmullDetail; ++c) {
        auto cf = static_cast<float>(c);
        path.push_back(at(cf / detail));
        path.push_back(at((cf + 1.0f) / detail));
    }
}

// Handles n - 1 windows, each adding 100 points. A single point adds nothing.
void approximate_catmull(std::vector<Pos>& path, const Pos* points, std::size_t n) {
    if (n == 1) return;
    path.reserve(path.size() + (n - 1) * kCatmullDetail * 2);

    // The first window has no earlier point, so the start is used twice. With two points the
    // fourth is extrapolated: (0,0) and (10,0) give (20,0).
    Pos v1 = points[0];
    Pos v2 = points[0];
    Pos v3 = n > 1 ? points[1] : v2;
    Pos v4 = n > 2 ? points[2] : v3 * 2.0f - v2;
    catmull_subpath(path, v1, v2, v3, v4);

    // The remaining windows (points[i-2], points[i-1], points[i], next or extrapolated).
    for (std::size_t i = 2; i < n; ++i) {
        Pos a = points[i - 2];
        Pos b = points[i - 1];
        Pos c = points[i];
        Pos d = i + 1 < n ? points[i + 1] : c * 2.0f - b;
        catmull_subpath(path, a, b, c, d);
    }
}

// Angles are in radians. The range is a non-negative size, and direction (1 or -1) says whether
// the angle grows or shrinks from theta_start.
struct CircularArc {
    double theta_start;
    double theta_range;
    double direction;
    float radius;
    Pos centre;
};

std::optional<CircularArc> circular_arc_properties(Pos a, Pos b, Pos c) {
    // A degenerate triangle (a side of almost no length) falls back to a Bézier.
    if (std::fabs((b.y - a.y) * (c.x - a.x) - (b.x - a.x) * (c.y - a.y)) <=
        std::numeric_limits<float>::epsilon()) {
        return std::nullopt;
    }

    // This is twice the cross product tested above, so that test also keeps the divisions below
    // away from zero.
    float d = 2.0f * (a.x * (b - c).y + b.x * (c - a).y + c.x * (a - b).y);
    float a_sq = length_squared(a);
    float b_sq = length_squared(b);
    float c_sq = length_squared(c);

    Pos centre{(a_sq * (b - c).y + b_sq * (c - a).y + c_sq * (a - b).y) / d,
               (a_sq * (c - b).x + b_sq * (a - c).x + c_sq * (b - a).x) / d};

    Pos d_a = a - centre;
    Pos d_c = c - centre;
    float radius = length(d_a);

    double theta_start = std::atan2(static_cast<double>(d_a.y), static_cast<double>(d_a.x));
    double theta_end = std::atan2(static_cast<double>(d_c.y), static_cast<double>(d_c.x));
    // atan2 returns angles from -pi to pi, so the end may come out below the start. A start of 3
    // and an end of -3 become 3 and about 3.28, a range of about 0.28.
    while (theta_end < theta_start)
        theta_end += 2.0 * std::numbers::pi;

    double direction = 1.0;
    double theta_range = theta_end - theta_start;

    // Draw the circle on the side of AC where B lies.
    Pos ac = c - a;
    Pos ortho_a_to_c{ac.y, -ac.x};
    // For a = (0,0), b = (1,1), c = (2,0) the dot product is -2. Growing from pi to 2 pi would
    // pass through (1,-1), so the arc runs the other way and takes the rest of the full turn.
    if (dot(ortho_a_to_c, b - a) < 0.0f) {
        direction = -direction;
        theta_range = 2.0 * std::numbers::pi - theta_range;
    }
    return CircularArc{theta_start, theta_range, direction, radius, centre};
}

// Returns false before touching the path, so the caller can still fall back to a Bézier.
bool approximate_circular_arc(std::vector<Pos>& path, Pos a, Pos b, Pos c) {
    std::optional<CircularArc> pr = circular_arc_properties(a, b, c);
    if (!pr) return false;

    // Enough points to keep the discrete curvature within the tolerance; tiny circles get two.
    std::size_t amount_points = 2;
    // Below a radius of 0.05 the acos argument would drop under -1 and give NaN. The divisor is
    // the angle whose chord strays from the arc by the tolerance: radius 100 gives about 0.0894,
    // so a half circle gets 36 points.
    if (2.0f * pr->radius > kCircularArcTolerance) {
        float divisor = 2.0f * std::acos(1.0f - kCircularArcTolerance / pr->radius);
        // On a huge radius the acos argument rounds to 1 and the angle to zero; two points are
        // then kept instead of dividing by it.
        if (std::fabs(divisor) > std::numeric_limits<float>::epsilon()) {
            double n = std::ceil(pr->theta_range / static_cast<double>(divisor));
            // Saturating conversion (NaN gives 0).
            std::size_t count = !(n > 0.0)  ? 0
                                : n >= 1e18 ? static_cast<std::size_t>(1e18)
                                            : static_cast<std::size_t>(n);
            amount_points = std::max<std::size_t>(count, 2);
        }
    }

    // There are at least two points, so this is never zero, and the fraction below runs from 0 to
    // 1 with both ends included.
    auto divisor = static_cast<double>(amount_points - 1);
    double directed_range = pr->direction * pr->theta_range;
    path.reserve(path.size() + amount_points);
    for (std::size_t i = 0; i < amount_points; ++i) {
        double fract = static_cast<double>(i) / divisor;
        double theta = pr->theta_start + fract * directed_range;
        Pos origin{static_cast<float>(std::cos(theta)), static_cast<float>(std::sin(theta))};
        path.push_back(pr->centre + origin * pr->radius);
    }
    return true;
}

bool bezier_is_flat_enough(const Pos* points, std::size_t n) {
    // Compared with a squared length: 0.25 here, so the second difference of any three
    // neighbouring points may be at most 0.5 long. Fewer than three points count as flat.
    const float limit = kBezierTolerance * kBezierTolerance * 4.0f;
    for (std::size_t i = 0; i + 2 < n; ++i) {
        if (length_squared(points[i] - points[i + 1] * 2.0f + points[i + 2]) > limit) return false;
    }
    return true;
}

// Splits the curve at its middle by repeated averaging (de Casteljau). On one axis, 0, 4, 8 gives
// l = 0, 2, 4 and r = 4, 6, 8. The outputs and midpoints must each have room for count points.
void bezier_subdivide(const Pos* points, std::size_t count, Pos* l, Pos* r, Pos* midpoints) {
    std::copy(points, points + count, midpoints);
    for (std::size_t i = count - 1; i >= 1; --i) {
        l[count - i - 1] = midpoints[0];
        r[i] = midpoints[i];
        for (std::size_t j = 0; j < i; ++j)
            midpoints[j] = (midpoints[j] + midpoints[j + 1]) / 2.0f;
    }
    l[count - 1] = midpoints[0];
    r[0] = midpoints[0];
}

// Splits a flat piece once more and emits its start plus weighted averages of the halves: 0, 4, 8
// yields 0 and 4. The end point is left out because the next piece starts there.
void bezier_approximate(const Pos* points, std::size_t count, std::vector<Pos>& path, CurveBuffers& bufs) {
    bezier_subdivide(points, count, bufs.left.data(), bufs.right.data(), bufs.midpoints.data());
    path.push_back(points[0]);
    // The sequence l[0..count) followed by r[1..count), read as overlapping triples.
    auto at = [&](std::size_t k) { return k < count ? bufs.left[k] : bufs.right[k - count + 1]; };
    std::size_t total = 2 * count - 1;
    for (std::size_t k = 1; k + 2 < total; k += 2) {
        path.push_back((at(k) + at(k + 1) * 2.0f + at(k + 2)) * 0.25f);
    }
}

// Adaptive subdivision until every piece is flat enough, depth first with an explicit stack.
void approximate_bezier(std::vector<Pos>& path, const Pos* points, std::size_t p, CurveBuffers& bufs) {
    // The size of left stands for all four arrays. They only grow here, so they may be longer than
    // p, and the code below must use p rather than their sizes.
    if (bufs.left.size() < p) {
        bufs.left.resize(p);
        bufs.right.resize(p);
        bufs.midpoints.resize(p);
        bufs.left_child.resize(p);
    }

    std::vector<std::vector<Pos>> to_flatten;
    std::vector<std::vector<Pos>> free_bufs;
    to_flatten.emplace_back(points, points + p);

    while (!to_flatten.empty()) {
        std::vector<Pos> parent = std::move(to_flatten.back());
        to_flatten.pop_back();
        if (bezier_is_flat_enough(parent.data(), p)) {
            bezier_approximate(parent.data(), p, path, bufs);
            free_bufs.push_back(std::move(parent));
            continue;
        }
        std::vector<Pos> right_child;
        if (!free_bufs.empty()) {
            right_child = std::move(free_bufs.back());
            free_bufs.pop_back();
        } else {
            // bezier_subdivide writes through a raw pointer, so the vector needs its p elements
            // beforehand. Recycled ones already have them.
            right_child.assign(p, Pos{});
        }
        bezier_subdivide(parent.data(), p, bufs.left_child.data(), right_child.data(), bufs.midpoints.data());
        // The parent's storage is reused for the left half.
        std::copy(bufs.left_child.begin(), bufs.left_child.begin() + static_cast<std::ptrdiff_t>(p),
                  parent.begin());
        // The left half goes on top of the stack and is handled first, which keeps the emitted
        // points in curve order.
        to_flatten.push_back(std::move(right_child));
        to_flatten.push_back(std::move(parent));
    }
    // Adds the end of the whole curve, which no piece emits.
    path.push_back(points[p - 1]);
}

void calculate_subpath(std::vector<Pos>& path, const Pos* points, std::size_t n, PathType type,
                       CurveBuffers& bufs) {
    switch (type.kind) {
    case SplineType::Catmull:
        approximate_catmull(path, points, n);
        return;
    case SplineType::Linear:
        approximate_linear(path, points, n);
        return;
    case SplineType::PerfectCurve:
        // An arc needs exactly three points that do not lie on a line; other perfect curves are
        // drawn as Béziers.
        if (n == 3 && approximate_circular_arc(path, points[0], points[1], points[2])) return;
        approximate_bezier(path, points, n, bufs);
        return;
    case SplineType::BSpline:
        approximate_bezier(path, points, n, bufs);
        return;
    }
}

void calculate_path(const std::vector<PathControlPoint>& points, CurveBuffers& bufs) {
    bufs.path.clear();
    if (points.empty()) return;

    bufs.vertices.clear();
    for (const PathControlPoint& p : points)
        bufs.vertices.push_back(p.pos);

    std::size_t start = 0;
    for (std::size_t i = 0; i < points.size(); ++i) {
        // A segment ends at a point with a type or at the last point. With types on points 0 and 2
        // of five, the segments are 0 to 0, 0 to 2 and 2 to 4.
        if (!points[i].path_type && i < points.size() - 1) continue;
        // The current vertex ends the segment; the next one starts there.
        PathType kind = points[start].path_type.value_or(PathType{SplineType::Linear, 0});
        // The type comes from the point that starts the segment, not the one that ends it.
        calculate_subpath(bufs.path, bufs.vertices.data() + start, i - start + 1, kind, bufs);
        start = i;
    }
    // Drops equal neighbours left by shared segment ends and sampling. calculate_length relies on
    // this for a non-zero final direction.
    bufs.path.erase(std::unique(bufs.path.begin(), bufs.path.end()), bufs.path.end());
}

void calculate_length(const std::vector<PathControlPoint>& points, CurveBuffers& bufs,
                      std::optional<double> expected_len) {
    std::vector<Pos>& path = bufs.path;
    std::vector<double>& cumulative = bufs.lengths;
    cumulative.clear();
    cumulative.reserve(path.size());
    cumulative.push_back(0.0);
    double calculated = 0.0;
    // Entry i of the lengths is the distance along the path to point i.
    for (std::size_t i = 0; i + 1 < path.size(); ++i) {
        calculated += static_cast<double>(length(path[i + 1] - path[i]));
        cumulative.push_back(calculated);
    }

    if (!expected_len || std::fabs(calculated - *expected_len) < std::numeric_limits<double>::epsilon())
        return;
    double expected = *expected_len;

    // osu!stable does not extend a slider whose last two control points are equal.
    std::size_t n = points.size();
    // The repeated total makes the lengths one entry longer than the path.
    if (n >= 2 && points[n - 2].pos == points[n - 1].pos && expected > calculated) {
        cumulative.push_back(calculated);
        return;
    }
    if (cumulative.size() == 1) return; // just the head: nothing to adjust

    cumulative.pop_back(); // the last length is always wrong now

    std::size_t last_valid = 0;
    // Finds one past the last length below the expected one, or 0 if there is none.
    for (std::size_t k = cumulative.size(); k > 0; --k) {
        if (cumulative[k - 1] < expected) {
            last_valid = k;
            break;
        }
    }

    // Shortening: drop the lengths and path points beyond the expected length.
    if (last_valid < cumulative.size()) {
        cumulative.resize(last_valid);
        // One more point than lengths is kept, because the final point is moved below. With
        // lengths 0, 10, 20, 30 and 15 expected, 0 and 10 remain along with three points.
        path.resize(std::min(path.size(), last_valid + 1));
        if (cumulative.empty()) {
            cumulative.push_back(0.0); // an expected length of zero or less
            return;
        }
    }

    std::size_t end_idx = cumulative.size();
    std::size_t prev_idx = end_idx - 1;
    // Moves the last point along its own segment, which serves both shortening and extending. In
    // the example above it lands 5 past the second point, and the lengths become 0, 10, 15.
    Pos dir = normalize(path[end_idx] - path[prev_idx]);
    path[end_idx] = path[prev_idx] + dir * static_cast<float>(expected - cumulative[prev_idx]);
    cumulative.push_back(expected);
}

} // namespace

Curve::Curve(const std::vector<PathControlPoint>& points, std::optional<double> expected_len,
             CurveBuffers& bufs)
    : bufs_(bufs) {
    calculate_path(points, bufs);
    calculate_length(points, bufs, expected_len);
}

} // namespace pylo::mania::detail
