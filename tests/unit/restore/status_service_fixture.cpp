// The status tests' fixture (the lab's status service on free ports, the
// credential key, the delivery settings), built into this program as well:
// a restore run posts its status from the start and fails without a service.
#include "../status/status_fixture.cpp"  // NOLINT(bugprone-suspicious-include)
