#include "fleet.h"

#include <stdexcept>

namespace orvane {
namespace detail {

std::unique_ptr<fleet> make_fleet(const fleet_settings&, fleet_member&) {
    throw std::invalid_argument("sentrel: this build has no Redis support");
}

}  // namespace detail
}  // namespace orvane
