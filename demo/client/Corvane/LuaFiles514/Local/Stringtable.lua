-- This service's wording of some launcher messages.

STRING_TABLE = {
  [17] = "Cannot reach the patch server. Please try again later.",
  [24] = "Could not get %s. Please try again later.",
}
