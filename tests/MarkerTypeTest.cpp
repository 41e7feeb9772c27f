/*
 * Checks that MarkerType names each value of MarkerTypeEnum, from 0 to 17, by its enumerator
 * through the member toString and both static overloads, that a default MarkerType is
 * NoMarkerAssigned, and that any other value prints "Unknown!".
 */
#include "FaceTracker.h"
#include "MarkerType.h"

#include <gtest/gtest.h>
#include <string>

using namespace Kwimbly;

TEST(MarkerTypeTest, PrintsEveryKindByItsEnumeratorName) {
	const char *expected[] = {"EyelidLeftTop", "EyelidLeftBottom", "EyelidRightTop", "EyelidRightBottom", "EyebrowLeftInner", "EyebrowLeftMiddle", "EyebrowLeftOuter", "EyebrowRightInner", "EyebrowRightMiddle", "EyebrowRightOuter", "LipsLeftCorner", "LipsLeftTop", "LipsLeftBottom", "LipsRightCorner", "LipsRightTop", "LipsRightBottom", "Jaw", "NoMarkerAssigned"};
	// The expected array is indexed by the enum value, so it holds only while EyelidLeftTop is 0
	// and NoMarkerAssigned is 17, in this order.
	for(int value = 0; value <= 17; value++) {
		MarkerType markerType((MarkerTypeEnum)value);
		EXPECT_STREQ(markerType.toString(), expected[value]) << value;
		EXPECT_STREQ(MarkerType::toString(markerType), expected[value]) << value;
		EXPECT_STREQ(MarkerType::toString((MarkerTypeEnum)value), expected[value]) << value;
	}
	EXPECT_STREQ(MarkerType(Jaw).toString(), "Jaw");
}

TEST(MarkerTypeTest, DefaultIsNoMarkerAndValuesOutsideTheEnumerationAreUnknown) {
	EXPECT_STREQ(MarkerType().toString(), "NoMarkerAssigned");
	// 18 is one past NoMarkerAssigned; -1 and 1000 lie below and far above the range.
	for(int value : {18, -1, 1000}) {
		EXPECT_STREQ(MarkerType((MarkerTypeEnum)value).toString(), "Unknown!") << value;
	}
	MarkerType original(LipsRightTop);
	MarkerType copy(original);
	EXPECT_EQ(copy.type, LipsRightTop);
}
