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
  },
  connection: {
    heading: 'Connected to',
    disconnect: 'Disconnect',
  },
  notice: {
    ad: 'Ad',
  },
  composer: {
    messageLabel: 'Enter a message',
    send: 'Send the message',
    fileLabel: 'Choose a file',
    sendFile: 'Send the file',
    credit: '{year} — Vantri by {operator}',
  },
  qr: {
    title: 'Scan to open this page',
    loading: 'Loading...',
    emptyUrl: 'Cannot make a QR code: the page address is empty.',
    close: 'Close',
  },
  hint: {
    welcome: 'Welcome',
    peerError: 'Connection broken: {error}',
    connectionLost: 'Connection lost',
    connectFirst: 'Connect to a receiver first',
    chooseFileFirst: 'Choose a file first',
    rejected: 'The other device declined the file',
  },
  file: {
    askReceive: 'Do you want to receive {name}?',
  },
}
