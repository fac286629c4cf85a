// The web module's side of `WebPages`: the pages on the web engine, built in the module (and
// linked straight into the programs that test them).
#include "web/web_module.h"

#include <QtGlobal>

#include "account/chat/chat_pages.h"
#include "shop/payment_web_page.h"

namespace tessik::app::web {

namespace {

class EnginePages : public WebPages {
 public:
  QWidget* chatPage(const ChatPageRequest& r) override {
    switch (r.kind) {
      case ChatPageRequest::Kind::chatwoot:
        return new chat::ChatwootChatPage(r.services, r.base, r.token, r.user, r.subscription);
      case ChatPageRequest::Kind::salesmartly:
        return new chat::SalesmartlyChatPage(r.services, r.token, r.user);
      case ChatPageRequest::Kind::crisp:
        return new chat::CrispChatPage(r.services, r.token, r.user, r.subscription, r.appVersion);
    }
    return nullptr;
  }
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
