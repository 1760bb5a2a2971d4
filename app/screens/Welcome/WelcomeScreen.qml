import QtQuick
import Brindamel.Screens.Welcome
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Brindamel.Theme
import Brindamel.Screens.Media
import Brindamel.Widgets
import Brindamel.Screens.Lock

// The first steps of a profile without an account: create one, restore one from its phrase, or
// use the account of another device.
Page {
    id: welcome
    objectName: "welcomeScreen"
    readonly property alias viewModel: vm
    // The texts of buttons read as written, not in capitals.
    font.capitalization: Font.MixedCase
    background: Rectangle { color: "#151515" }

    WelcomeViewModel {
        id: vm
        objectName: "welcomeViewModel"
        onNotice: (text) => SnackBars.show(text)
    }

    // The name typed in one step is still there in the other, and the phrase stays typed while
    // the user looks at another step: both live as long as the screen.
    property string name: ""
    property string phrase: ""

    header: Item {
        height: 52
        IconButton {
            objectName: "welcomeBack"
            anchors.left: parent.left
            anchors.leftMargin: 8
            anchors.verticalCenter: parent.verticalCenter
            visible: vm.step !== WelcomeViewModel.Start
            enabled: !vm.busy
            iconName: "arrow_back"
            text: "Voltar"
            onClicked: vm.go(WelcomeViewModel.Start)
        }
        IconButton {
            objectName: "welcomeClose"
            anchors.left: parent.left
            anchors.leftMargin: 8
            anchors.verticalCenter: parent.verticalCenter
            visible: vm.step === WelcomeViewModel.Start && vm.otherAccounts
            enabled: !vm.busy
            iconName: "close"
            tip: "Cancelar e voltar à outra conta"
            onClicked: vm.cancelNewAccount()
        }
    }

    component PrimaryButton: Button {
        id: primary
        property string label
        Layout.fillWidth: true
        Layout.preferredHeight: 52
        enabled: !vm.busy
        highlighted: true
        text: vm.busy ? "" : label
        BusyIndicator {
            anchors.centerIn: parent
            width: 22; height: 22
            running: vm.busy
            visible: vm.busy
        }
    }

    component ErrorLine: Text {
        Layout.fillWidth: true
        Layout.topMargin: text.length > 0 ? 12 : 0
        Layout.preferredHeight: text.length > 0 ? implicitHeight : 0
        Behavior on Layout.preferredHeight { NumberAnimation { duration: 200 } }
        objectName: "welcomeError"
        text: vm.error
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        color: "#FF5A5F"
        font.pixelSize: 13
        clip: true
    }

    component Title: Text {
        Layout.fillWidth: true
        color: Theme.text
        font.pixelSize: 24
        font.weight: Font.DemiBold
        wrapMode: Text.Wrap
    }
    component Body: Text {
        Layout.fillWidth: true
        color: "#A3A3A3"
        font.pixelSize: 14
        wrapMode: Text.Wrap
    }

    Flickable {
        id: scroller
        anchors.fill: parent
        contentWidth: width
        contentHeight: Math.max(height, stepLoader.height + 32)
        boundsBehavior: Flickable.StopAtBounds
        clip: true

        Loader {
            id: stepLoader
            objectName: "welcomeStep"
            width: Math.min(420, scroller.width - 48)
            x: (scroller.width - width) / 2 + slide
            y: Math.max(0, (scroller.height - 32 - height) / 2)
            property real slide: 0
            sourceComponent: [startStep, createStep, restoreStep, linkStep][vm.step]
            onLoaded: enter.restart()
            ParallelAnimation {
                id: enter
                NumberAnimation { target: stepLoader; property: "slide"; from: scroller.width * 0.04; to: 0; duration: 260; easing.type: Easing.OutCubic }
                NumberAnimation { target: stepLoader; property: "opacity"; from: 0; to: 1; duration: 260 }
            }
        }
    }

    Component {
        id: startStep
        ColumnLayout {
            spacing: 14
            Rectangle {
                Layout.alignment: Qt.AlignHCenter
                width: 84; height: 84; radius: 26
                color: Qt.rgba(0.239, 0.545, 1, 0.12)
                Padlock { anchors.centerIn: parent; width: 38; height: 38; color: "#3D8BFF" }
            }
            Title {
                objectName: "welcomeTitle"
                horizontalAlignment: Text.AlignHCenter
                text: vm.otherAccounts ? "Nova conta neste aparelho" : "Bem-vindo ao Brindamel"
            }
            Body {
                horizontalAlignment: Text.AlignHCenter
                text: "Mensagens cifradas de ponta a ponta, sem telefone nem e-mail. Sua conta é uma chave que fica só nos seus aparelhos."
            }
            Button {
                objectName: "createButton"
                Layout.fillWidth: true
                Layout.preferredHeight: 52
                Layout.topMargin: 12
                highlighted: true
                text: "Criar conta"
                onClicked: vm.go(WelcomeViewModel.Create)
            }
            Button {
                objectName: "restoreButton"
                Layout.fillWidth: true
                Layout.preferredHeight: 52
                flat: true
                text: "Restaurar com a frase"
                background: Rectangle {
                    radius: 6
                    color: parent.down ? Qt.rgba(0.239, 0.545, 1, 0.12) : "transparent"
                    border.width: 1
                    border.color: "#3D8BFF"
                }
                onClicked: vm.go(WelcomeViewModel.Restore)
            }
            Button {
                objectName: "linkButton"
                Layout.fillWidth: true
                Layout.preferredHeight: 48
                flat: true
                text: "Usar a conta de outro aparelho"
                onClicked: vm.go(WelcomeViewModel.Link)
            }
        }
    }

    Component {
        id: createStep
        ColumnLayout {
            spacing: 14
            Title { text: "Como quer ser chamado?" }
            Body { text: "Nome e foto aparecem para os seus contatos. Dá para mudar depois." }
            Item {
                Layout.alignment: Qt.AlignHCenter
                Layout.topMargin: 8
                width: 96; height: 96
                Avatar {
                    anchors.fill: parent
                    radius: 48
                    name: welcome.name.length > 0 ? welcome.name : "?"
                    base64Image: vm.avatarBase64
                }
                Rectangle {
                    anchors.right: parent.right
                    anchors.bottom: parent.bottom
                    width: 30; height: 30; radius: 15
                    color: "#3D8BFF"
                    border.color: "#151515"; border.width: 2
                    Icon { anchors.centerIn: parent; name: "photo_camera"; color: "white"; size: 16 }
                }
                TapHandler {
                    enabled: !vm.busy
                    onTapped: welcome.pickPhoto()
                }
            }
            TextField {
                objectName: "createName"
                Layout.fillWidth: true
                placeholderText: "Seu nome"
                maximumLength: 40
                text: welcome.name
                onTextEdited: welcome.name = text
                Component.onCompleted: forceActiveFocus()
                onAccepted: vm.create(text)
            }
            ErrorLine {}
            PrimaryButton {
                objectName: "createSubmit"
                label: "Começar"
                onClicked: vm.create(welcome.name)
            }
        }
    }

    Component {
        id: restoreStep
        ColumnLayout {
            spacing: 14
            Title { text: "Restaurar com a frase" }
            Body { text: "Digite as 32 palavras na ordem, separadas por espaço. Contatos e conversas voltam pelos seus outros aparelhos ou por um backup." }
            TextArea {
                id: phrase
                objectName: "restorePhrase"
                Layout.fillWidth: true
                Layout.minimumHeight: 4 * 22
                Layout.maximumHeight: 6 * 22
                placeholderText: "Frase de recuperação"
                font.family: "monospace"
                font.pixelSize: 14
                font.letterSpacing: 0.2
                wrapMode: TextEdit.Wrap
                inputMethodHints: Qt.ImhNoPredictiveText | Qt.ImhNoAutoUppercase
                text: welcome.phrase
                onTextChanged: welcome.phrase = text
            }
            TextField {
                objectName: "restoreName"
                Layout.fillWidth: true
                placeholderText: "Seu nome (opcional)"
                maximumLength: 40
                text: welcome.name
                onTextEdited: welcome.name = text
            }
            ErrorLine {}
            PrimaryButton {
                objectName: "restoreSubmit"
                label: "Restaurar conta"
                onClicked: vm.restore(welcome.phrase, welcome.name)
            }
        }
    }

    Component {
        id: linkStep
        ColumnLayout {
            spacing: 14
            Title { text: "Usar a conta de outro aparelho" }
            Repeater {
                model: [
                    "No aparelho que já usa a conta, abra Configurações › Aparelhos › Vincular aparelho.",
                    "Copie o código que aparece lá (começa com qzpair1:).",
                    "Continue aqui, cole o código e confirme os 6 números nos dois aparelhos."
                ]
                RowLayout {
                    Layout.fillWidth: true
                    spacing: 12
                    Rectangle {
                        Layout.alignment: Qt.AlignTop
                        width: 24; height: 24; radius: 12
                        color: "#2E2E2E"
                        Text { anchors.centerIn: parent; text: String(index + 1); color: "#A3A3A3"; font.pixelSize: 12 }
                    }
                    Body { text: modelData; color: Theme.text }
                }
            }
            ErrorLine {}
            PrimaryButton {
                objectName: "linkSubmit"
                label: "Continuar"
                onClicked: vm.link(AppNavigatorKey.navigator)
            }
        }
    }

    function pickPhoto() {
        AvatarPicker.pickImageAsBase64(welcome, function (value) { if (value) vm.avatarBase64 = value })
    }
}
