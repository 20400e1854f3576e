// Chinese texts of the page. The English ones among them are the page's own
// wording and stay as they are.
export default {
  operator: {
    community: 'Ostrelle Community',
  },
  appBar: {
    poweredBy: 'Powered By {community}',
    showQr: '显示网址二维码',
    visitHome: '访问主页',
    visitCommunity: '访问社区',
    language: '语言',
  },
  identity: {
    heading: '本机ID是',
    chooseReceiver: '点击选择接收方ID',
  },
  connection: {
    heading: '当前连接到',
    disconnect: '断开连接',
  },
  notice: {
    ad: '广告',
  },
  composer: {
    messageLabel: '输入信息',
    send: '发送信息',
    fileLabel: '选择文件',
    sendFile: '发送文件',
    credit: '{year} — Vantri by {operator}',
  },
  qr: {
    title: '扫描二维码访问',
    loading: '加载中...',
    emptyUrl: '无法生成二维码，URL为空。',
    close: '关闭',
  },
  hint: {
    welcome: 'Welcome',
    peerError: '连接断开 {error}',
    connectionLost: '连接丢失',
    connectFirst: '请先连接接收方',
    chooseFileFirst: '请先选择文件',
    rejected: 'The remote end rejected to receive the file',
  },
  file: {
    askReceive: 'Are you sure to receive {name} ? ',
  },
}
