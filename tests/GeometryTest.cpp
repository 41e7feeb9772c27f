/*
 * Unit tests that fix the numeric behaviour of the geometry helpers in Utilities: scalar
 * normalising, interpolation and angle conversion, rectangle scaling, point averaging and
 * distances, camera matrices, Euler-angle and rotation-matrix conversions, rotation difference and
 * ray-plane intersection. Many cases check exact bits rather than a tolerance (one ulp below 1,
 * IEEE infinities and NaN, exactly 49), so a change in how a helper computes its result shows up
 * even when it is mathematically equivalent. The anonymous-namespace helpers build 3x3 double
 * matrices and compare matrices and rectangles element by element. Most tests are tables of Case
 * structs, and each failure is labelled with a name or SCOPED_TRACE.
 */
#include "Utilities.h"

#include <cfloat>
#include <cmath>
#include <gtest/gtest.h>
#include <opencv2/calib3d.hpp>
#include <limits>
#include <list>
#include <string>
#include <vector>

using namespace Kwimbly;

namespace {

const double PI = 3.141592653589793;
const double NaN = std::numeric_limits<double>::quiet_NaN();

// Fills row-major: value i goes to row i / 3, column i % 3, so the fifth value (i = 4) lands at
// (1, 1); every caller passes exactly nine values.
cv::Mat matrix3x3(std::initializer_list<double> values) {
	cv::Mat m(3, 3, CV_64F);
	int i = 0;
	for(double v : values) {
		m.at<double>(i / 3, i % 3) = v;
		i++;
	}
	return m;
}

// The ASSERT_ macros return only from this void helper, so a wrongly shaped matrix skips the
// element checks but the calling test goes on.
void expectMatrixNear(const cv::Mat &actual, const cv::Mat &expected, double tolerance) {
	ASSERT_EQ(actual.rows, 3);
	ASSERT_EQ(actual.cols, 3);
	ASSERT_EQ(actual.type(), CV_64F);
	for(int r = 0; r < 3; r++) {
		for(int c = 0; c < 3; c++) {
			EXPECT_NEAR(actual.at<double>(r, c), expected.at<double>(r, c), tolerance) << "at (" << r << ", " << c << ")";
		}
	}
}

// EXPECT_DOUBLE_EQ allows a few ulps per field, so results computed by different but equivalent
// formulas still match.
void expectRectEq(const cv::Rect2d &actual, const cv::Rect2d &expected) {
	EXPECT_DOUBLE_EQ(actual.x, expected.x);
	EXPECT_DOUBLE_EQ(actual.y, expected.y);
	EXPECT_DOUBLE_EQ(actual.width, expected.width);
	EXPECT_DOUBLE_EQ(actual.height, expected.height);
}

} // namespace

TEST(GeometryScalars, NormalizeMultipliesByTheReciprocal) {
	EXPECT_EQ(Utilities::normalize(5.0, 10.0), 0.5);
	EXPECT_EQ(Utilities::normalize(-3.0, 4.0), -0.75);
	// 1/49 is not exact, so the product lands one ulp below 1 where a division would give 1.
	EXPECT_EQ(Utilities::normalize(49.0, 49.0), std::nextafter(1.0, 0.0));
}

// The expected results match multiplying by the reciprocal 1/0 = inf: the sign of the numerator
// picks +inf or -inf, and 0 * inf gives NaN. NaN is tested with isnan because it never compares
// equal.
TEST(GeometryScalars, NormalizeByZeroFollowsIeee) {
	EXPECT_EQ(Utilities::normalize(2.0, 0.0), std::numeric_limits<double>::infinity());
	EXPECT_EQ(Utilities::normalize(-2.0, 0.0), -std::numeric_limits<double>::infinity());
	EXPECT_TRUE(std::isnan(Utilities::normalize(0.0, 0.0)));
}

// The cases agree with a + (b - a) * t: t = 2 on [1, 3] gives 1 + 2 * 2 = 5, outside the range,
// and equal ends give a for any t.
TEST(GeometryScalars, LerpInterpolatesAndExtrapolates) {
	struct Case {
		double a, b, t, expected;
	};
	const std::vector<Case> cases = {
		{1.0, 3.0, 0.0, 1.0},
		{1.0, 3.0, 1.0, 3.0},
		{1.0, 3.0, 0.5, 2.0},
		{1.0, 3.0, 2.0, 5.0},
		{1.0, 0.0, 0.25, 0.75},
		{1.0, 1.0, 7.0, 1.0},
	};
	for(const Case &c : cases) {
		EXPECT_DOUBLE_EQ(Utilities::lerp(c.a, c.b, c.t), c.expected) << "lerp(" << c.a << ", " << c.b << ", " << c.t << ")";
	}
}

// With the wrap flag set, a positive angle passes through unchanged, so pi / 3 still gives 60.
TEST(GeometryScalars, AngleConversions) {
	EXPECT_DOUBLE_EQ(Utilities::degreesToRadians(180.0), PI);
	EXPECT_DOUBLE_EQ(Utilities::degreesToRadians(-90.0), -PI / 2);
	EXPECT_DOUBLE_EQ(Utilities::radiansToDegrees(PI, false), 180.0);
	EXPECT_DOUBLE_EQ(Utilities::radiansToDegrees(-PI / 2, false), -90.0);
	EXPECT_DOUBLE_EQ(Utilities::radiansToDegrees(PI / 3, true), 60.0);
}

// Positive results are never reduced (3 pi stays 540 and 2 pi stays 360). A negative one is
// brought into [0, 360), and not by a single +360: -5 pi is -900 and comes out as 180.
TEST(GeometryScalars, RadiansToDegreesWrapOnlyRaisesNegatives) {
	EXPECT_DOUBLE_EQ(Utilities::radiansToDegrees(-PI / 2, true), 270.0);
	EXPECT_DOUBLE_EQ(Utilities::radiansToDegrees(-5 * PI, true), 180.0);
	EXPECT_DOUBLE_EQ(Utilities::radiansToDegrees(3 * PI, true), 540.0);
	EXPECT_DOUBLE_EQ(Utilities::radiansToDegrees(2 * PI, true), 360.0);
}

// All four fields are multiplied, origin included: (10, 20, 100, 50) * 0.5 = (5, 10, 50, 25).
TEST(GeometryRects, ScaleRectScalesOriginAndSize) {
	expectRectEq(Utilities::scaleRect(cv::Rect2d(10, 20, 100, 50), 0.5), cv::Rect2d(5, 10, 50, 25));
	expectRectEq(Utilities::scaleRect(cv::Rect2d(10, 20, 100, 50), 4.0), cv::Rect2d(40, 80, 400, 200));
}

// At scale 1.2 the size becomes 120 x 60, and keeping the centre (60, 45) puts the origin at (60 -
// 60, 45 - 30) = (0, 15). Scale 0 collapses the rectangle to a zero-size one at the centre.
TEST(GeometryRects, ScaleRectFromCenterKeepsTheCentre) {
	struct Case {
		double scale;
		cv::Rect2d expected;
	};
	const cv::Rect2d rect(10, 20, 100, 50);
	const std::vector<Case> cases = {
		{1.2, cv::Rect2d(0, 15, 120, 60)},
		{1.0, rect},
		{0.5, cv::Rect2d(35, 32.5, 50, 25)},
		{3.0, cv::Rect2d(-90, -30, 300, 150)},
		{0.0, cv::Rect2d(60, 45, 0, 0)},
	};
	for(const Case &c : cases) {
		SCOPED_TRACE("scale " + std::to_string(c.scale));
		cv::Rect2d scaled = Utilities::scaleRectFromCenter(rect, c.scale);
		expectRectEq(scaled, c.expected);
		cv::Point2d centre = Utilities::centerRect(scaled);
		EXPECT_DOUBLE_EQ(centre.x, 60.0);
		EXPECT_DOUBLE_EQ(centre.y, 45.0);
	}
}

// The centre is the origin plus half the size: -4 + 3 / 2 = -2.5 and -4 + 5 / 2 = -1.5.
TEST(GeometryRects, CenterRect) {
	EXPECT_EQ(Utilities::centerRect(cv::Rect2d(10, 20, 100, 50)), cv::Point2d(60, 45));
	EXPECT_EQ(Utilities::centerRect(cv::Rect2d(-4, -4, 3, 5)), cv::Point2d(-2.5, -1.5));
}

// An empty list gives (0, 0), not NaN. Zero points still count in the divisor, so (0 + 0 + 4) / 3
// = 4 / 3, and a repeated point is weighted once per copy.
TEST(GeometryPoints, AveragePoints) {
	struct Case {
		std::string name;
		std::list<cv::Point2d> points;
		cv::Point2d expected;
	};
	const std::vector<Case> cases = {
		{"empty", {}, cv::Point2d(0, 0)},
		{"single", {cv::Point2d(3, -7)}, cv::Point2d(3, -7)},
		{"zeros weigh in", {cv::Point2d(0, 0), cv::Point2d(0, 0), cv::Point2d(4, 8)}, cv::Point2d(4.0 / 3, 8.0 / 3)},
		{"duplicate counts twice", {cv::Point2d(0, 0), cv::Point2d(6, 3), cv::Point2d(6, 3)}, cv::Point2d(4, 2)},
	};
	for(const Case &c : cases) {
		cv::Point2d average = Utilities::averagePoints(c.points);
		EXPECT_DOUBLE_EQ(average.x, c.expected.x) << c.name;
		EXPECT_DOUBLE_EQ(average.y, c.expected.y) << c.name;
	}
}

// Adding the terms first would overflow DBL_MAX + DBL_MAX to infinity; dividing each one by the
// count first gives DBL_MAX / 2 + DBL_MAX / 2 = DBL_MAX.
TEST(GeometryPoints, AveragePointsScalesEachTermSoLargeValuesDoNotOverflow) {
	cv::Point2d average = Utilities::averagePoints({cv::Point2d(DBL_MAX, -DBL_MAX), cv::Point2d(DBL_MAX, -DBL_MAX)});
	EXPECT_EQ(average.x, DBL_MAX);
	EXPECT_EQ(average.y, -DBL_MAX);
}

// The cases are 3-4-5 and 3-4-12-13 triangles, taken in both orders to show the distance is
// symmetric.
TEST(GeometryPoints, Distances) {
	EXPECT_DOUBLE_EQ(Utilities::distance2d(cv::Point2d(1, 2), cv::Point2d(4, 6)), 5.0);
	EXPECT_DOUBLE_EQ(Utilities::distance2d(cv::Point2d(4, 6), cv::Point2d(1, 2)), 5.0);
	EXPECT_EQ(Utilities::distance2d(cv::Point2d(-3, 9), cv::Point2d(-3, 9)), 0.0);
	EXPECT_DOUBLE_EQ(Utilities::distance3d(cv::Point3d(1, 2, 3), cv::Point3d(4, 6, 15)), 13.0);
	EXPECT_DOUBLE_EQ(Utilities::distance3d(cv::Point3d(0, 0, -2), cv::Point3d(0, 0, 5)), 7.0);
	EXPECT_EQ(Utilities::distance3d(cv::Point3d(1, 1, 1), cv::Point3d(1, 1, 1)), 0.0);
}

// The expected layout is [f 0 cx; 0 f cy; 0 0 1], with one focal length on both axes; an
// infinity-norm difference of 0 means every entry is exact.
TEST(GeometryCamera, GenerateCameraMatrix) {
	cv::Mat camera = Utilities::generateCameraMatrix(1280.0, cv::Point2d(640, 360));
	ASSERT_EQ(camera.type(), CV_64F);
	EXPECT_EQ(cv::norm(camera, matrix3x3({1280, 0, 640, 0, 1280, 360, 0, 0, 1}), cv::NORM_INF), 0.0);
}

// The vector holds the angles about x, y and z. The flag selects degrees or radians, and both
// inputs must give the same matrix within 1e-12.
TEST(GeometryRotation, EulerAnglesToRotationMatrixComposesZThenYThenX) {
	struct Case {
		cv::Vec3d degrees;
		cv::Mat expected;
	};
	const std::vector<Case> cases = {
		{cv::Vec3d(0, 0, 0), cv::Mat::eye(3, 3, CV_64F)},
		{cv::Vec3d(90, 0, 0), matrix3x3({1, 0, 0, 0, 0, -1, 0, 1, 0})},
		{cv::Vec3d(0, 90, 0), matrix3x3({0, 0, 1, 0, 1, 0, -1, 0, 0})},
		{cv::Vec3d(0, 0, 90), matrix3x3({0, -1, 0, 1, 0, 0, 0, 0, 1})},
		// Rz * Ry * Rx; any other order gives a different matrix for these.
		{cv::Vec3d(90, 90, 0), matrix3x3({0, 1, 0, 0, 0, -1, -1, 0, 0})},
		{cv::Vec3d(0, 90, 90), matrix3x3({0, -1, 0, 0, 0, 1, -1, 0, 0})},
	};
	for(const Case &c : cases) {
		SCOPED_TRACE(::testing::PrintToString(c.degrees));
		expectMatrixNear(Utilities::eulerAnglesToRotationMatrix(c.degrees, true), c.expected, 1e-12);
		cv::Vec3d radians = c.degrees * (PI / 180);
		expectMatrixNear(Utilities::eulerAnglesToRotationMatrix(radians, false), c.expected, 1e-12);
	}
}

// The angles keep y strictly inside (-90, 90) and x and z in (-180, 180], where the decomposition
// is unique; y of 89 and -89 come close to gimbal lock. The degree tolerance is looser because
// degree values are about 57 times larger.
TEST(GeometryRotation, RotationMatrixToEulerAnglesInvertsEulerAnglesToRotationMatrix) {
	const std::vector<cv::Vec3d> anglesInDegrees = {
		{10, 20, 30},
		{-170, 45, 179},
		{-45, -60, -120},
		{90, 89, -90},
		{5, -89, 175},
	};
	for(const cv::Vec3d &angles : anglesInDegrees) {
		SCOPED_TRACE(::testing::PrintToString(angles));
		cv::Vec3d reduced = Utilities::rotationMatrixToEulerAngles(Utilities::eulerAnglesToRotationMatrix(angles, true), true, true);
		cv::Vec3d radians = Utilities::rotationMatrixToEulerAngles(Utilities::eulerAnglesToRotationMatrix(angles * (PI / 180), false), false, false);
		for(int i = 0; i < 3; i++) {
			EXPECT_NEAR(reduced[i], angles[i], 1e-9);
			EXPECT_NEAR(radians[i], angles[i] * PI / 180, 1e-11);
		}
	}
}

// The cases show that the reduce flag matters only in degrees: without it degrees are wrapped to
// [0, 360), and with it -90 stays -90 and -pi becomes +180, not -180.
TEST(GeometryRotation, RotationMatrixToEulerAnglesUnitsAndRanges) {
	struct Case {
		std::string name;
		cv::Mat R;
		bool degrees;
		bool reduce;
		cv::Vec3d expected;
	};
	const cv::Mat identity = cv::Mat::eye(3, 3, CV_64F);
	const cv::Mat minus90AboutZ = matrix3x3({0, 1, 0, -1, 0, 0, 0, 0, 1});
	// atan2(-0, -1) is exactly -pi.
	const cv::Mat halfTurnAboutX = matrix3x3({1, 0, 0, 0, -1, 0, 0, -0.0, -1});
	const std::vector<Case> cases = {
		{"identity in radians", identity, false, false, cv::Vec3d(0, 0, 0)},
		{"identity in degrees", identity, true, true, cv::Vec3d(0, 0, 0)},
		{"-90 about z in radians, reduction ignored", minus90AboutZ, false, true, cv::Vec3d(0, 0, -PI / 2)},
		{"-90 about z wrapped to [0, 360)", minus90AboutZ, true, false, cv::Vec3d(0, 0, 270)},
		{"-90 about z reduced", minus90AboutZ, true, true, cv::Vec3d(0, 0, -90)},
		{"-pi in radians", halfTurnAboutX, false, false, cv::Vec3d(-PI, 0, 0)},
		{"-pi wrapped", halfTurnAboutX, true, false, cv::Vec3d(180, 0, 0)},
		{"-pi reduced stays +180", halfTurnAboutX, true, true, cv::Vec3d(180, 0, 0)},
	};
	for(const Case &c : cases) {
		cv::Vec3d angles = Utilities::rotationMatrixToEulerAngles(c.R, c.degrees, c.reduce);
		for(int i = 0; i < 3; i++) {
			EXPECT_DOUBLE_EQ(angles[i], c.expected[i]) << c.name << ", component " << i;
		}
	}
}

// Any nonzero R(0,0) or R(1,0), even 1e-100, takes the regular branch, and a NaN takes the
// singular one like zeros do. In the NaN case only x and z are pinned.
TEST(GeometryRotation, RotationMatrixToEulerAnglesSingularBranchHasNoTolerance) {
	// The regular branch reads x from row 2 (atan2(0, 0) = 0 here), the singular
	// one from row 1 (atan2(0.8, 0.6)), so x tells which branch ran.
	struct Case {
		std::string name;
		double r00, r10;
		double expectedX, expectedZ;
	};
	const double singularX = std::atan2(0.8, 0.6);
	const std::vector<Case> cases = {
		{"both zero", 0.0, 0.0, singularX, 0.0},
		{"negative zeros", -0.0, -0.0, singularX, 0.0},
		{"not a number", NaN, 0.0, singularX, 0.0},
		{"tiny R(0,0)", 1e-100, 0.0, 0.0, 0.0},
		{"tiny R(1,0)", 0.0, 1e-100, 0.0, PI / 2},
	};
	for(const Case &c : cases) {
		// Row 1 holds the (0.6, -0.8) pair read by the singular branch, and R(2,0) = -1 gives y =
		// pi / 2 in the other cases.
		cv::Mat R = matrix3x3({c.r00, 0, 0, c.r10, 0.6, -0.8, -1, 0, 0});
		cv::Vec3d angles = Utilities::rotationMatrixToEulerAngles(R, false, false);
		EXPECT_DOUBLE_EQ(angles[0], c.expectedX) << c.name;
		EXPECT_DOUBLE_EQ(angles[2], c.expectedZ) << c.name;
		if(!std::isnan(c.r00)) {
			EXPECT_DOUBLE_EQ(angles[1], PI / 2) << c.name;
		}
	}
}

// The measure folds: 60 and 120 degrees apart both give 45, and 180 gives 90. Each step is tried
// about every axis, from the identity and from a general base, in both argument orders, so the
// result depends only on the relative rotation and is symmetric.
TEST(GeometryRotation, AngleDifferenceIsNotTheGeodesicAngle) {
	struct Case {
		double degreesApart;
		double expected;
	};
	const std::vector<Case> cases = {
		{0, 0},
		{1, 0.7071157566},
		{10, 7.0801012347},
		{45, 32.7650997396},
		{60, 45},
		{120, 45},
		{150, 68.5292985676},
		{180, 90},
	};
	const std::vector<cv::Mat> bases = {cv::Mat::eye(3, 3, CV_64F), Utilities::eulerAnglesToRotationMatrix(cv::Vec3d(12, -30, 70), true)};
	for(size_t base = 0; base < bases.size(); base++) {
		const cv::Mat &A = bases[base];
		for(int axis = 0; axis < 3; axis++) {
			for(const Case &c : cases) {
				// Off the identity, rounding may push a trace of 3 or -1 just past
				// the fold, which flips the result to the other end of the range.
				if(base > 0 && (c.degreesApart == 0 || c.degreesApart == 180)) {
					continue;
				}
				cv::Vec3d step(0, 0, 0);
				step[axis] = c.degreesApart;
				// Right-multiplying makes the relative rotation A^T * B exactly the single-axis
				// step, whatever A is.
				cv::Mat B = A * Utilities::eulerAnglesToRotationMatrix(step, true);
				std::string where = std::to_string(c.degreesApart) + " degrees about axis " + std::to_string(axis) + " from base " + std::to_string(base);
				EXPECT_NEAR(Utilities::rotationMatrixAngleDifference(A, B), c.expected, 1e-6) << where;
				EXPECT_NEAR(Utilities::rotationMatrixAngleDifference(B, A), c.expected, 1e-6) << where << ", swapped";
			}
		}
	}
}

TEST(GeometryRotation, AngleDifferenceOfAMatrixWithItselfIsExactlyZero) {
	cv::Mat identity = cv::Mat::eye(3, 3, CV_64F);
	EXPECT_EQ(Utilities::rotationMatrixAngleDifference(identity, identity), 0.0);
}

// A solved pose's rotation compared with its own copy after a round trip
// through a rotation vector: the trace may round to a little above 3.
TEST(GeometryRotation, AngleDifferenceOfNearlyEqualRotationsIsNearZero) {
	// Counts the sweep angles whose trace rounds above 3. The last check makes sure the sweep
	// really reached that rounding, so the test cannot pass without covering it.
	int traceAboveThree = 0;
	for(double angle = 0.001; angle < 3.0; angle += 0.0137) {
		cv::Mat A;
		cv::Rodrigues(cv::Vec3d(angle, -0.5 * angle, 0.25 * angle), A);
		cv::Mat vector, B;
		cv::Rodrigues(A, vector);
		cv::Rodrigues(vector, B);
		traceAboveThree += cv::trace(A.t() * B)[0] > 3.0;
		EXPECT_LT(Utilities::rotationMatrixAngleDifference(A, B), 0.01) << angle;
	}
	EXPECT_GT(traceAboveThree, 0) << "the case shows the rounding";
}

// B uses A's angles permuted and halved to get mostly unrelated pairs. y stays within 85 degrees
// of zero, and every pair must land in [0, 90].
TEST(GeometryRotation, AngleDifferenceStaysWithinZeroToNinety) {
	for(double x = -180; x <= 180; x += 37) {
		for(double y = -85; y <= 85; y += 34) {
			for(double z = -180; z <= 180; z += 41) {
				cv::Mat A = Utilities::eulerAnglesToRotationMatrix(cv::Vec3d(x, y, z), true);
				cv::Mat B = Utilities::eulerAnglesToRotationMatrix(cv::Vec3d(z, x / 2, y), true);
				double difference = Utilities::rotationMatrixAngleDifference(A, B);
				EXPECT_GE(difference, 0.0);
				EXPECT_LE(difference, 90.0);
			}
		}
	}
}

// The sentinel shows that a miss leaves the output unchanged. A plane behind the origin still
// counts as a hit: from z = 10 along +z, the plane z = 5 is reached at a negative distance, giving
// (1, 2, 5). A normal need not have unit length, and parallel or zero-length rays miss.
TEST(GeometryRay, RayPlaneIntersection) {
	struct Case {
		std::string name;
		cv::Point3d origin;
		cv::Vec3d ray;
		cv::Point3d planePoint;
		cv::Vec3d normal;
		bool hits;
		cv::Vec3d expected;
	};
	const std::vector<Case> cases = {
		{"straight ahead", {0, 0, 0}, {0, 0, 2}, {0, 0, 5}, {0, 0, -1}, true, {0, 0, 5}},
		{"unnormalised normal", {0, 0, 0}, {0, 0, 2}, {3, -1, 5}, {0, 0, 40}, true, {0, 0, 5}},
		{"plane behind the origin", {1, 2, 10}, {0, 0, 3}, {0, 0, 5}, {0, 0, 1}, true, {1, 2, 5}},
		{"oblique", {1, 1, 1}, {1, 1, 0}, {4, 0, 0}, {1, 0, 0}, true, {4, 4, 1}},
		{"tilted plane", {0, 0, 0}, {0, 0, 1}, {0, 0, 2}, {1, 0, 1}, true, {0, 0, 2}},
		{"parallel", {0, 0, 0}, {1, 0, 0}, {0, 0, 5}, {0, 0, 1}, false, {}},
		{"parallel inside the plane", {0, 0, 5}, {0, 3, 0}, {0, 0, 5}, {0, 0, 1}, false, {}},
		{"zero-length ray", {0, 0, 0}, {0, 0, 0}, {0, 0, 5}, {0, 0, 1}, false, {}},
	};
	const cv::Vec3d untouched(-7, -7, -7);
	for(const Case &c : cases) {
		cv::Vec3d intersection = untouched;
		bool hit = Utilities::rayPlaneIntersection(intersection, c.origin, c.ray, c.planePoint, c.normal);
		EXPECT_EQ(hit, c.hits) << c.name;
		cv::Vec3d expected = c.hits ? c.expected : untouched;
		for(int i = 0; i < 3; i++) {
			EXPECT_NEAR(intersection[i], expected[i], 1e-12) << c.name << ", component " << i;
		}
	}
}

// The direction (7, 0, 1) / sqrt(50) reaches z = 7 after a distance of 7 * sqrt(50), which puts x
// at exactly 7 * 7 = 49.
TEST(GeometryRay, RayPlaneIntersectionNormalisesTheRayByDivision) {
	// Scaling by the reciprocal of the length instead lands an ulp off 49.
	cv::Vec3d intersection;
	ASSERT_TRUE(Utilities::rayPlaneIntersection(intersection, cv::Point3d(0, 0, 0), cv::Vec3d(7, 0, 1), cv::Point3d(0, 0, 7), cv::Vec3d(0, 0, 1)));
	EXPECT_EQ(intersection[0], 49.0);
	EXPECT_EQ(intersection[1], 0.0);
	EXPECT_EQ(intersection[2], 7.0);
}

// With a NaN in the normal, the parallel check does not report a miss, so a hit is returned and
// the NaN reaches the intersection.
TEST(GeometryRay, RayPlaneIntersectionTreatsANaNDenominatorAsAHit) {
	cv::Vec3d intersection(1, 2, 3);
	EXPECT_TRUE(Utilities::rayPlaneIntersection(intersection, cv::Point3d(0, 0, 0), cv::Vec3d(0, 0, 1), cv::Point3d(0, 0, 5), cv::Vec3d(NaN, 0, 1)));
	EXPECT_TRUE(std::isnan(intersection[2]));
}
