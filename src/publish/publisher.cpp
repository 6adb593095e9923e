/*
 * Builds the entity id that names one display value's sensor.
 */
#include "publish/publisher.h"

std::string SensorEntityID(const std::string& deviceID, Vital vital) {
  return "sensor." + deviceID + TraitsOf(vital).entitySuffix;
}
