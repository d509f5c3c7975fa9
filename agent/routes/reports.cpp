#include "routes/reports.h"

#include "desktop/identity.h"
#include "desktop/input_engine.h"
#include "desktop/permissions.h"
#include "native/native.h"

namespace vorlane::agent {

json::Object info() {
  double x = 0, y = 0, w = 0, h = 0;
  get_cursor_pos(&x, &y);
  get_main_display_size(&w, &h);
  json::Object tcc = desktop::tccReport();
  json::Object hid = desktop::hidStatus();
  return json::Object{{"cursor", json::Object::array({x, y})},
                      {"main_display", json::Object::array({w, h})},
                      {"tcc", std::move(tcc)},
                      {"hid", std::move(hid)},
                      {"identity", desktop::agentIdentity()}};
}

}  // namespace vorlane::agent
