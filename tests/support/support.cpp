// Keeps the test support library non-empty; helpers live beside it.
namespace vantri::testing {
int SupportLinked() { return 1; }
}  // namespace vantri::testing
