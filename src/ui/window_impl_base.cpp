/*
 * Dispatches the kit window's messages. Five messages go each to an overridable handler that sets
 * `handled`. Whatever is left goes to HandleCustomMessage, then to the paint manager, and finally
 * to CWindowWnd's default. On WM_CREATE the skin layout is built and attached, and the window
 * registers as notifier. WM_NCHITTEST is answered by CaptionHitTest, so the layout's caption area
 * drags the window.
 */
#include "ui/window_impl_base.h"

namespace ui {

LResult WindowImplBase::HandleMessage(uint32_t message, WParam wParam, LParam lParam) {
  bool handled = true;
  LResult result = 0;
  switch (message) {
    case WM_CREATE:
      result = OnCreate(message, wParam, lParam, handled);
      break;
    case WM_CLOSE:
      result = OnClose(message, wParam, lParam, handled);
      break;
    case WM_DESTROY:
      result = OnDestroy(message, wParam, lParam, handled);
      break;
    case WM_KILLFOCUS:
      result = OnKillFocus(message, wParam, lParam, handled);
      break;
    case WM_NCHITTEST:
      result = OnNcHitTest(message, wParam, lParam, handled);
      break;
    default:
      handled = false;
  }
  // OnClose, OnDestroy and OnKillFocus clear `handled` by default, so those messages also reach
  // HandleCustomMessage, the paint manager and DefWindowProc unless an override keeps them.
  if (!handled) result = HandleCustomMessage(message, wParam, lParam, handled);
  if (handled) return result;
  if (paintManager_.MessageHandler(message, wParam, lParam, result)) return result;
  return CWindowWnd::HandleMessage(message, wParam, lParam);
}

LResult WindowImplBase::OnCreate(uint32_t, WParam, LParam, bool& handled) {
  handled = true;
  paintManager_.Init(this);
  CDialogBuilder builder;
  CControlUI* root = builder.Create(GetSkinFile(), this, &paintManager_);
  // A layout that cannot be built answers -1, and nothing is attached or registered as notifier.
  if (!root) return -1;
  paintManager_.AttachDialog(root);
  paintManager_.AddNotifier(this);
  return 0;
}

LResult WindowImplBase::OnClose(uint32_t, WParam, LParam, bool& handled) {
  handled = false;
  return 0;
}

LResult WindowImplBase::OnDestroy(uint32_t, WParam, LParam, bool& handled) {
  handled = false;
  return 0;
}

LResult WindowImplBase::OnKillFocus(uint32_t, WParam, LParam, bool& handled) {
  handled = false;
  return 0;
}

LResult WindowImplBase::OnNcHitTest(uint32_t, WParam, LParam lParam, bool& handled) {
  handled = true;
  return CaptionHitTest(*this, paintManager_, lParam);
}

LResult WindowImplBase::HandleCustomMessage(uint32_t, WParam, LParam, bool& handled) {
  handled = false;
  return 0;
}

LResult CaptionHitTest(const CWindowWnd& window, const CPaintManagerUI& manager, LParam screenPoint) {
  Point pt = window.ScreenToClient({LParamX(screenPoint), LParamY(screenPoint)});
  Size client = window.GetClientSize();
  const Rect& caption = manager.GetCaptionRect();
  // A caption bottom of -1 stretches the caption to the client's full height. caption.right is an
  // inset from the right edge: with a client width of 800 and right 100, x from 700 on is never
  // caption.
  int bottom = caption.bottom == -1 ? client.cy : caption.bottom;
  if (pt.x >= caption.left && pt.x < client.cx - caption.right && pt.y >= caption.top && pt.y < bottom) {
    CControlUI* c = manager.FindControl(pt);
    if (!c || (c->GetClass() != u"Button" && c->GetClass() != u"Text")) return HTCAPTION;
  }
  return HTCLIENT;
}

}  // namespace ui
