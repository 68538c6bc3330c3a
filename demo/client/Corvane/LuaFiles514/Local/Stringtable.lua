-- This service's wording of some launcher messages.

STRING_TABLE = {
  [17] = "Cannot reach the patch server. Please try again later.",
  [21] = "Your client is up to date.",
}
