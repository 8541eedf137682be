// The "minutes-pcm" audio worklet: posts a copy of the first input channel of
// every render block to the page.
class MinutesPcmProcessor extends AudioWorkletProcessor {
  process(inputs) {
    const channel = inputs[0] && inputs[0][0];
    if (channel && channel.length > 0) this.port.postMessage(channel.slice(0));
    return true;
  }
}
registerProcessor('minutes-pcm', MinutesPcmProcessor);
