#pragma once
// The messaging API of Ostrel in one include: the connection factory, the
// messaging interfaces, destinations and message kinds, the exception family
// (TCP errors included), the connection options, the log sink, the
// connection statistics and the main-thread hand-over.
//
//   #include <ostrel/ostrel.h>
//
//   ostrel::TKQConnectionFactory factory;
//   factory.SetBrokerURL("stomp://127.0.0.1:61613");
//   auto context = factory.CreateContext();
#include <ostrel/core/Exceptions.h>
#include <ostrel/core/Guid.h>
#include <ostrel/core/Log.h>
#include <ostrel/core/MainThread.h>
#include <ostrel/core/Statistics.h>
#include <ostrel/wire/KQStompTypes.h>
#include <ostrel/wire/KQURI.h>
#include <ostrel/transport/KQCommInterfaces.h>
#include <ostrel/transport/KQTcpErrors.h>
#include <ostrel/messaging/KQMQInterfaces.h>
#include <ostrel/messaging/KQPrimitiveMap.h>
#include <ostrel/messaging/KQDestination.h>
#include <ostrel/messaging/KQMessage.h>
#include <ostrel/messaging/KQTextMessage.h>
#include <ostrel/messaging/KQBytesMessage.h>
#include <ostrel/messaging/KQMapMessage.h>
#include <ostrel/messaging/KQObjectMessage.h>
#include <ostrel/api/KQAbstractConnectionFactory.h>
#include <ostrel/api/KQConnectionFactory.h>
