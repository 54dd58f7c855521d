// How an area's method becomes a route's handler: On<&TablesArea::crudList> finds the
// server's area of that class and calls the method on it.
#pragma once

#include "api/areas.h"
#include "api/frame.h"
#include "api/server.h"

namespace brx::api {

template <class M>
struct AreaOfMember;
template <class A>
struct AreaOfMember<void (A::*)(Call&)> {
  using type = A;
};

template <auto M>
void On(Server& s, Call& c) {
  (s.Area<typename AreaOfMember<decltype(M)>::type>().*M)(c);
}

}  // namespace brx::api
