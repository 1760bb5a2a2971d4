import QtQuick

// The entry to the message requests at the top of the conversations tab.
Item {
    objectName: "messageRequestsEntry"
    implicitHeight: 0
    visible: false
}
