/*
 * Maps each marker enumeration value to its printed name through a table indexed by the value, and
 * every toString overload ends in the enumeration one, which guards the index.
 */
#include "MarkerType.h"

namespace Kwimbly {

namespace {

// Indexed by the enumeration's value, so the order must match MarkerTypeEnum exactly; a new marker
// needs its name at the same position, before NoMarkerAssigned.
const char *MARKER_TYPE_NAMES[] = {
	"EyelidLeftTop",
	"EyelidLeftBottom",
	"EyelidRightTop",
	"EyelidRightBottom",
	"EyebrowLeftInner",
	"EyebrowLeftMiddle",
	"EyebrowLeftOuter",
	"EyebrowRightInner",
	"EyebrowRightMiddle",
	"EyebrowRightOuter",
	"LipsLeftCorner",
	"LipsLeftTop",
	"LipsLeftBottom",
	"LipsRightCorner",
	"LipsRightTop",
	"LipsRightBottom",
	"Jaw",
	"NoMarkerAssigned",
};

} // namespace

// A default marker prints as "NoMarkerAssigned", a real entry, not "Unknown!".
MarkerType::MarkerType() : type(NoMarkerAssigned) {}

MarkerType::MarkerType(MarkerTypeEnum type) : type(type) {}

MarkerType::MarkerType(const MarkerType &other) : type(other.type) {}

const char *MarkerType::toString() const {
	return toString(type);
}

const char *MarkerType::toString(MarkerType markerType) {
	return toString(markerType.type);
}

const char *MarkerType::toString(MarkerTypeEnum markerTypeEnum) {
	// Unsigned, so that negative values are outside too.
	if((uint32_t)markerTypeEnum > (uint32_t)NoMarkerAssigned) {
		return "Unknown!";
	}
	// The check above leaves 0 to 17, each a valid index into this 18-entry table.
	return MARKER_TYPE_NAMES[markerTypeEnum];
}

} // namespace Kwimbly
