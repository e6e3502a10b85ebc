// What the splash page gets from the real App through the bridge before
// start-up has stored the servers.
#include <gtest/gtest.h>

#include <QJsonObject>
#include <memory>

#include "app/app.h"
#include "app/window/web.h"
#include "sfu/hub.h"
#include "web/file_tree.h"

namespace nimbrel::window {
namespace {

TEST(BridgeWithApp, BeforeStartupOnlyTheVersion) {
  app::App app(app::kVersion, web::emptyFS(), std::make_shared<sfu::Hub>());
  Bridge bridge([&app] { return app::statusViewJson(app.status()); }, nullptr);
  QJsonObject o = bridge.GetStatus();
  EXPECT_EQ(o.keys(), (QStringList{"error", "panelURL", "phoneURL", "tunnelURL", "version"}));
  for (const char* key : {"panelURL", "phoneURL", "tunnelURL", "error"}) {
    EXPECT_TRUE(o.value(key).isString()) << key;
    EXPECT_EQ(o.value(key).toString(), "") << key;
  }
  EXPECT_EQ(o.value("version").toString(), app::kVersion);
}

}  // namespace
}  // namespace nimbrel::window
