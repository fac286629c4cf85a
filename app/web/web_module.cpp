// The web module's side of `WebPages`: the payment page on the web engine, built in the module (and
// linked straight into the programs that test them).
#include "web/web_module.h"

#include <QtGlobal>

#include "shop/payment_web_page.h"

namespace tessik::app::web {

namespace {

class EnginePages : public WebPages {
 public:
  async::Future<std::optional<bool>> openPaymentPage(QWidget* context, const QUrl& url) override {
    return shop::openPaymentWebPage(context, url);
  }
};

}  // namespace

WebPages& enginePages() {
  static EnginePages pages;
  return pages;
}

}  // namespace tessik::app::web

extern "C" Q_DECL_EXPORT tessik::app::web::WebPages* tessikWebPages(int interfaceVersion) {
  if (interfaceVersion != tessik::app::web::kWebPagesInterface) return nullptr;
  return &tessik::app::web::enginePages();
}
