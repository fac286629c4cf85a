#include "service/windows/service.h"

int main() {
  return tessik::helper::windows::helperMain();
}
