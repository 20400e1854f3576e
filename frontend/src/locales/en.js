// English texts of the page.
export default {
  operator: {
    community: 'Ostrelle Community',
  },
  appBar: {
    poweredBy: 'Powered By {community}',
    showQr: 'Show this page as a QR code',
    visitHome: 'Visit the home page',
    visitCommunity: 'Visit the community',
    language: 'Language',
  },
  identity: {
    heading: "This device's ID is",
    chooseReceiver: 'Click an ID to choose the receiver',
    reconnecting: 'Reconnecting to the server…',
    taken: 'The ID {id} is in use on another device. This page keeps trying.',
    takeNewId: 'Use a new ID',
    otherTab: 'Another tab of this browser uses {id}',
  },
  peers: {
    empty: 'No other devices yet',
    emptyHint: 'Scan the QR code with another device to open this page',
    chatWith: 'Chat with {id}',
    unread: '{count} unread',
  },
  connection: {
    heading: 'Connected to',
    connecting: 'Connecting to',
    closed: 'Disconnected from',
    failed: 'Could not connect to',
    disconnect: 'Disconnect',
    retry: 'Connect again',
  },
  chat: {
    newMessages: 'New messages',
  },
  notice: {
    ad: 'Ad',
  },
  composer: {
    messageLabel: 'Enter a message',
    send: 'Send the message',
    fileLabel: 'Choose a file',
    clearFile: 'Clear the chosen file',
    sendFile: 'Send the file',
    credit: '{year} — Vantri by {operator}',
  },
  qr: {
    title: 'Scan to open this page',
    loading: 'Loading...',
    emptyUrl: 'Cannot make a QR code: the page address is empty.',
    close: 'Close',
    otherAddresses: 'Other addresses',
  },
  hint: {
    welcome: 'Welcome',
    peerError: 'Connection broken: {error}',
    connectionLost: 'Connection lost',
    connectFirst: 'Connect to a receiver first',
    chooseFileFirst: 'Choose a file first',
    rejected: 'The other device declined the file',
    serverLost: 'Lost the server; reconnecting…',
    serverBack: 'Connected to the server again',
    idTaken: 'The ID {id} is in use on another device',
    stillConnecting: 'Still connecting, please wait',
    textTooLong: 'The message is too long to send',
  },
  file: {
    askReceive: 'Do you want to receive {name}?',
  },
}
