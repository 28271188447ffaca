// The facade's set-and-match: ZIRV::setAndMatchMany and ZIRV::gameSetAndMatch, run by the double
// and text engines (transfer/set_and_match.cpp says how a match polls and how long it blocks).
//
// Threads: the calling thread, which must not hold the interpreter lock; it blocks for up to
// `timeout` seconds plus the writes and monitor starts. No lock of its own.
#include <string>
#include <utility>
#include <vector>

#include "facade/zirv.h"

int ZIRV::setAndMatchMany(std::vector<unsigned int> handleSet, std::vector<double> valSet,
                          std::vector<unsigned int> handleMatch, double tolerance, double timeout, bool printFlag) {
    return instantDouble.setAndMatchMany(std::move(handleSet), DBR_DOUBLE, std::move(valSet), std::move(handleMatch),
                                         tolerance, timeout, printFlag);
}

// Setpoints first, then the action texts, then the match. Only the match's status is returned;
// failed setpoint and action writes show in the printed reports.
int ZIRV::gameSetAndMatch(std::vector<unsigned int> handleSet, std::vector<double> valSet,
                          std::vector<unsigned int> handleAction, std::vector<std::string> valAction,
                          std::vector<unsigned int> handleMatch, double tolerance, double timeout, bool printFlag) {
    instantDouble.setMany(handleSet, DBR_DOUBLE, valSet, false);
    writeActionTexts(instantString, handleAction, valAction);
    return instantDouble.compareAndMatchMany(std::move(handleSet), DBR_DOUBLE, std::move(valSet),
                                             std::move(handleMatch), tolerance, timeout, printFlag);
}
