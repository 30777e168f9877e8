#include "app/queries.h"

namespace appcheck {

void queryVersion(const ServiceSettings&, std::ostream&) {}
void queryAnnouncement(const ServiceSettings&, std::ostream&) {}

}  // namespace appcheck
